#!/usr/bin/python3
"""The program as a screen reader finds it on the accessibility bus (AT-SPI).

Run by atspi_check.sh, which starts the display, the buses, tlvload-demo on a
device folder of its own and, where it is installed, Orca with its speech off.
This script reads the program's tree with pyatspi (names, roles, the lists'
values, the no-port text), plugs a simulated instrument in, drives one download
by the keyboard (xdotool) while it listens to the events a screen reader gets,
and at the end reads what Orca would have said from its debug log.

    atspi_check.py WORK_FOLDER [ORCA_DEBUG_LOG]

WORK_FOLDER holds dev/ (the device folder the program lists) and start-instrument
(a command that puts a simulated instrument on dev/ttyUSB0).
"""
import os
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

work = sys.argv[1]
orca_log = sys.argv[2] if len(sys.argv) > 2 else ""
failures = []
events = []

TITLE = "ЗК-7 «Тальвена»"
NO_PORT = "Порты не найдены"
STATUS = re.compile(r"^\d\d:\d\d:\d\d \[.+\]$")


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def holds(condition):
    try:
        return bool(condition())
    except Exception:  # an object that went away meanwhile
        return False


def pump(seconds, until=None):
    """Serves the bus for up to seconds, or until until() holds."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if until is not None and holds(until):
            return True
        time.sleep(0.02)
    return holds(until) if until is not None else True


def record(event):
    try:
        source = event.source
        events.append((time.monotonic(), event.type, source.getRoleName(), source.name,
                       event.detail1))
    except Exception:  # the object may have gone meanwhile
        pass


def orca_spoke():
    """What Orca has said so far, one utterance an entry; empty without Orca."""
    if not orca_log:
        return []
    try:
        with open(orca_log, encoding="utf-8", errors="replace") as log:
            # An utterance of several lines goes on in the log's next lines,
            # indented.
            return [re.sub(r"\n +", "\n", found.group(1)) for found in
                    re.finditer(r"SPEECH OUTPUT: '(.*?)' ?\{'established'", log.read(), re.S)]
    except OSError:
        return []


def orca_read(text):
    return any(s.rstrip(".") == text for s in orca_spoke())


REMINDER = "Пожалуйста, не забудьте перевести прибор в режим передачи данных!"


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "120", *names], check=True)


def find_program():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "tlvload":
            return app
    return None


def find(root, predicate):
    return pyatspi.findDescendant(root, predicate)


def frame_of(app):
    for window in app:
        if window is not None and window.getRoleName() == "frame":
            return window
    return None


pyatspi.Registry.registerEventListener(
    record, "object:state-changed:focused", "object:property-change:accessible-value",
    "object:property-change:accessible-name")

program = None
pump(20, lambda: find_program() is not None and frame_of(find_program()) is not None)
program = find_program()
check(program is not None, "the program is on the accessibility bus")
if program is None:
    sys.exit(1)

# --- the main window with no port -------------------------------------------
frame = frame_of(program)
check(frame is not None and frame.name == TITLE, "the main window is a frame named " + TITLE)
labels = {o.name for o in pyatspi.findAllDescendants(frame, lambda o: o.getRoleName() == "label")}
check({"Порт:", "Скорость:"} <= labels, "the labels read «Порт:» and «Скорость:»: %s" % labels)
# at-spi2-core 2.46 calls the role "push button", newer ones "button".
buttons = {o.name for o in pyatspi.findAllDescendants(
    frame, lambda o: o.getRole() == pyatspi.ROLE_PUSH_BUTTON)}
check({"Загрузить данные", "Обновить список портов"} <= buttons, "the buttons: %s" % buttons)


def port_list():
    for combo in pyatspi.findAllDescendants(frame, lambda o: o.getRoleName() == "combo box"):
        relations = combo.getRelationSet()
        for relation in relations:
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and \
                    relation.getTarget(0).name == "Порт:":
                return combo
    return None


def speed_list():
    for combo in pyatspi.findAllDescendants(frame, lambda o: o.getRoleName() == "combo box"):
        if combo.name.isdigit():
            return combo
    return None


pump(10, lambda: port_list() is not None and port_list().name == NO_PORT and
     speed_list() is not None)
ports = port_list()
check(ports is not None and ports.name == NO_PORT and ports.description == NO_PORT,
      "the empty port list reads «%s»: name %r, description %r" %
      (NO_PORT, ports and ports.name, ports and ports.description))
speeds = speed_list()
check(speeds is not None and speeds.description == "115200",
      "the speed list's value is in its description: %r" % (speeds and speeds.description))

# --- a port plugged in while the window is open ------------------------------
plugged = time.monotonic()
subprocess.run([os.path.join(work, "start-instrument")], check=True)
pump(5, lambda: port_list() is not None and port_list().name.endswith("/dev/ttyUSB0"))
ports = port_list()
listed = ports is not None and ports.name.endswith("/dev/ttyUSB0")
check(listed, "the port plugged in is listed by itself, %.1f s after its link appeared" %
      (time.monotonic() - plugged))
check(listed and ports.description == ports.name,
      "the chosen port is in the list's description: %r" % (ports and ports.description))

# --- the speed list by the keyboard ------------------------------------------
del events[:]
keys("Down")
pump(3, lambda: any(e[1].endswith("focused") and e[3] == "230400" and e[4] == 1 for e in events))
check(any(e[1].endswith("focused") and e[2] == "list item" and e[3] == "230400" for e in events),
      "Down in the speed list reports the entry 230400 as focused")
check(speed_list() is not None and speed_list().description == "230400",
      "the speed list's description follows it")
keys("Up")
pump(3, lambda: speed_list() is not None and speed_list().description == "115200")

# --- a download, its status as it changes -----------------------------------
del events[:]
keys("alt+Cyrillic_ze")  # «Загрузить данные»
pump(10, lambda: find(program, lambda o: o.getRoleName() == "dialog" and
                      o.name == "Сохранение файла") is not None)
check(find(program, lambda o: o.getRoleName() == "dialog" and o.name == "Сохранение файла")
      is not None, "Alt+З opens the save dialog")
subprocess.run(["xdotool", "type", "--delay", "20", os.path.join(work, "a11y.tlv")], check=True)
pump(1)
keys("Return")
pump(10, lambda: find(program, lambda o: o.getRoleName() == "alert") is not None)
pump(0.7)
# The box stays until Orca has read it (a loaded machine slows Orca down), or
# long enough to tell that it does not.
pump(10, lambda: not orca_log or orca_read(REMINDER))
keys("Return")


def status_values():
    # A change of the value (Qt 6.4) or of the name (Qt 6.8), one of the two.
    return [e for e in events if (e[1].endswith("accessible-value") or
                                  e[1].endswith("accessible-name")) and
            e[2] == "status bar" and STATUS.match(e[3])]


pump(20, lambda: len(status_values()) >= 2)
reception = find(program, lambda o: o.getRoleName() == "dialog" and o.name.startswith("Приём"))
statuses = status_values()
check(len(statuses) >= 2 and len({e[3] for e in statuses}) == len(statuses),
      "the status bar tells of each new status once, as its name: %s" % [e[3] for e in statuses])
check(any(e[1].endswith("focused") and e[2] == "status bar" for e in events),
      "the status bar has the reception window's focus")
if len(statuses) >= 2:
    gap = statuses[1][0] - statuses[0][0]
    check(4 <= gap <= 6.5, "every few seconds, not every tick: %.1f s apart" % gap)
SUCCESS = "Файл успешно загружен!\n" + os.path.join(work, "a11y.tlv")


def success_box():
    return find(program, lambda o: o.getRoleName() == "alert" and
                find(o, lambda label: label.getRoleName() == "label" and
                     label.name == SUCCESS) is not None)


pump(30, lambda: success_box() is not None)
check(success_box() is not None and success_box().name == "Загрузка данных Тальвена ЗК-7",
      "the success box is an alert with the program's caption, its text whole in a label")
pump(2)
pump(10, lambda: not orca_log or orca_read(SUCCESS))
keys("Return")
pump(2)

# --- what Orca said ----------------------------------------------------------
if orca_log:
    spoken = orca_spoke()
    check(len(spoken) > 0, "Orca's debug log holds what it said")
    print("Orca said:")
    for utterance in spoken:
        if not utterance.endswith(" "):  # leave out the echo of the keys
            print("    " + utterance.replace("\n", "\n    "))
    said = "\n".join(spoken)
    check(TITLE + " frame" in said, "Orca names the main window a frame")
    # Orca 43: "Скорость: combo box." then "115200."; Orca 48 with Qt 6.8:
    # "Скорость: 115200 combo box 115200."
    check(re.search(r"Скорость: (combo box\.\n115200\.|115200 combo box)", said) is not None,
          "Orca reads the speed list with its value on focus")
    check(any(s.startswith("230400") or "230400 combo box" in s for s in spoken),
          "Orca reads the speed chosen by Down")
    for box in (REMINDER, SUCCESS):
        check(orca_read(box),
              "Orca reads the box «%s» whole" % box.replace("\n", " "))
    readings = [s for s in spoken if STATUS.match(re.sub(r" status ?bar$", "", s))]
    check(len(readings) >= 2 and len(set(readings)) == len(readings),
          "Orca reads each new status once during the download: %s" % readings)
else:
    print("skip Orca's speech: Orca is not installed")

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
