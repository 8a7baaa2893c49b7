#!/bin/busybox sh
# /init of the emulated machine: mounts the kernel's file systems, loads the USB
# serial and virtio console drivers, and then runs the commands that the host
# sends over the virtio console (hvc0), one per line.
#
# Each command line "ID COMMAND" runs in a shell of its own, standard input from
# /dev/null; its output is framed as
#   @@begin ID
#   ...output...
#   @@end ID STATUS
# The serial ports under test are never the console, so nothing a command does
# to them can disturb this channel.
/bin/busybox --install -s /bin
export PATH=/bin:/opt/tlv
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /var/lock /tmp
while read -r module; do
    insmod "/lib/modules/$module.ko" 2>/dev/kmsg || echo "init: insmod $module failed" >/dev/kmsg
done </lib/modules/order

i=0
while [ ! -c /dev/hvc0 ] && [ $i -lt 500 ]; do
    usleep 10000
    i=$((i + 1))
done
# Kernel messages would interleave with the framed output.
dmesg -n 1
exec </dev/hvc0 >/dev/hvc0 2>&1
stty raw -echo
echo "@@ready $(uname -r)"
while IFS= read -r line; do
    id=${line%% *}
    command=${line#* }
    sh -c "$command" </dev/null >/tmp/.out 2>&1
    status=$?
    echo "@@begin $id"
    cat /tmp/.out
    echo "@@end $id $status"
done
poweroff -f
