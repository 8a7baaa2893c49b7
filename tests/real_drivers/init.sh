#!/bin/busybox sh
# /init of the emulated machine: mounts the kernel's file systems, loads the USB
# serial and virtio console drivers, and then runs the commands that the host
# sends over the virtio serial port named tlv.commands, one per line.
#
# Each command line "ID COMMAND" runs in a shell of its own, standard input from
# /dev/null; its output is framed as
#   @@begin ID
#   ...output...
#   @@end ID STATUS SIZE
# where SIZE is the output's length in bytes, so that the host can tell whether
# the channel delivered all of it. The channel is a plain virtio serial port, not
# a console: QEMU holds the guest back while the host is slow to read it, where a
# virtio console drops what its host side cannot take at once. The kernel's own
# console (hvc0) goes to a log file on the host. The serial ports under test are
# neither, so nothing a command does to them can disturb the channel.
/bin/busybox --install -s /bin
export PATH=/bin:/opt/tlv
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /var/lock /tmp /dev/pts
mount -t devpts devpts /dev/pts
# Each line: a module and its parameters.
while read -r module parameters; do
    # shellcheck disable=SC2086 # the parameters are words
    insmod "/lib/modules/$module.ko" $parameters 2>/dev/kmsg ||
        echo "<3>init: insmod $module failed" >/dev/kmsg
done </lib/modules/order
# USB gadgets are made in configfs.
mount -t configfs configfs /sys/kernel/config 2>/dev/null || true

channel=""
i=0
while [ -z "$channel" ] && [ $i -lt 500 ]; do
    for port in /sys/class/virtio-ports/*; do
        if [ "$(cat "$port/name" 2>/dev/null)" = tlv.commands ] && [ -c "/dev/${port##*/}" ]; then
            channel=/dev/${port##*/}
        fi
    done
    [ -n "$channel" ] || usleep 10000
    i=$((i + 1))
done
if [ -z "$channel" ]; then
    echo "<3>init: no virtio serial port named tlv.commands" >/dev/kmsg
    poweroff -f
fi
# A virtio port opens once at a time: one descriptor serves for input and output.
exec 3<>"$channel" || poweroff -f
exec <&3 >&3 2>&3 3>&-
echo "@@ready $(uname -r)"
while IFS= read -r line; do
    id=${line%% *}
    command=${line#* }
    sh -c "$command" </dev/null >/tmp/.out 2>&1
    status=$?
    echo "@@begin $id"
    cat /tmp/.out
    echo "@@end $id $status $(wc -c </tmp/.out)"
done
poweroff -f
