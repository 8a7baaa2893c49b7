#!/usr/bin/env bash
# Builds what the emulated machine boots: Debian's kernel (fetched into the
# cache beforehand by fetch_kernel.sh), the few modules the serial and console
# drivers, the disks and their file systems need, and an initramfs with busybox,
# the guest's /init, our binaries and dmsetup with their libraries.
#   prepare.sh WORK_DIR INIT_SCRIPT BINARY...
# Leaves WORK_DIR/vmlinuz and WORK_DIR/initramfs.cpio.gz.
set -euo pipefail

work=$1
init_script=$2
shift 2
binaries=("$@")

cache=$work/cache
mkdir -p "$cache"

fail() {
    echo "prepare.sh: $*" >&2
    exit 1
}

# The kernel package was fetched into the cache before CTest started
# (fetch_kernel.sh, run by scripts/setup.sh test); the newest one there serves.
deb=$(ls -v "$cache"/linux-image-*-amd64_*.deb 2>/dev/null | tail -n 1 || true)
[ -n "$deb" ] ||
    fail "no kernel package in $cache: run tests/real_drivers/fetch_kernel.sh $cache first (scripts/setup.sh test does)"

# Only the kernel and the driver directories we take modules from are unpacked.
# Debian 12's kernel keeps its modules in /lib/modules, Debian 13's (merged
# /usr) in /usr/lib/modules.
kernel=$cache/$(basename "$deb" .deb)
# The marker names what was unpacked: a cache from before a directory was added
# is unpacked again.
marker=$kernel/.complete-usb-gadget-fs-disks-nfs
if [ ! -e "$marker" ]; then
    rm -rf "$kernel"
    mkdir -p "$kernel"
    contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t)
    builtin_list=$(grep -m 1 -E '^\./(usr/)?lib/modules/[^/]+/modules\.builtin$' <<<"$contents" || true)
    [ -n "$builtin_list" ] || fail "no modules.builtin in $(basename "$deb")"
    module_tree=${builtin_list%/modules.builtin}
    # configfs is a module in some kernels and built in in others: its directory
    # is asked for only where the package has it (tar fails on a missing one).
    # So is ntfs3, which Debian 12's kernel does not have at all, and so are the
    # parts of NFS that one release builds in and another as modules.
    optional=()
    for directory in fs/configfs fs/ntfs3 fs/nfs fs/nfsd fs/lockd fs/nfs_common fs/fscache \
        fs/netfs net/sunrpc net/dns_resolver; do
        ! grep -q "^$module_tree/kernel/$directory/" <<<"$contents" ||
            optional+=("$module_tree/kernel/$directory/*")
    done
    dpkg-deb --fsys-tarfile "$deb" |
        tar -x -C "$kernel" --wildcards --no-wildcards-match-slash \
            './boot/vmlinuz-*' "$builtin_list" \
            --wildcards-match-slash "$module_tree/kernel/drivers/usb/*" \
            "$module_tree/kernel/drivers/virtio/*" "$module_tree/kernel/drivers/char/*" \
            "$module_tree/kernel/drivers/block/*" "$module_tree/kernel/drivers/md/*" \
            "$module_tree/kernel/fs/fat/*" "$module_tree/kernel/fs/nls/*" \
            "$module_tree/kernel/fs/exfat/*" \
            "${optional[@]}"
    touch "$marker"
fi
vmlinuz=$(ls "$kernel"/boot/vmlinuz-* | head -n 1)
modules=""
for directory in "$kernel"/lib/modules/* "$kernel"/usr/lib/modules/*; do
    if [ -d "$directory" ]; then
        modules=$directory
        break
    fi
done
[ -n "$modules" ] || fail "no modules directory in $(basename "$deb")"
[ -f "$vmlinuz" ] || fail "no vmlinuz in $deb"

# Module files by module name (the kernel treats "-" and "_" alike).
declare -A module_file=()
while IFS= read -r file; do
    name=$(basename "$file")
    name=${name%%.ko*}
    module_file[${name//-/_}]=$file
done < <(find "$modules/kernel" -name '*.ko*')

is_builtin() {
    grep -Eq "/${1//_/[-_]}\.ko\$" "$modules/modules.builtin"
}

# The .modinfo section holds "depends=a,b" as a NUL-terminated string.
module_depends() {
    local file=$1
    case "$file" in
    *.ko.xz) xz -dc "$file" ;;
    *.ko.zst) zstd -dcq "$file" ;;
    *.ko.gz) gzip -dc "$file" ;;
    *) cat "$file" ;;
    esac | tr '\0' '\n' | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '
}

# Dependency order, depth first: each module after everything it needs.
declare -A placed=()
declare -A module_parameters=()
order=()
place() {
    local name=${1//-/_}
    [ -z "${placed[$name]:-}" ] || return 0
    placed[$name]=1
    if is_builtin "$name"; then
        return 0
    fi
    local file=${module_file[$name]:-}
    [ -n "$file" ] || fail "module $name is neither built in nor in $(basename "$deb")"
    local dependency
    for dependency in $(module_depends "$file"); do
        place "$dependency"
    done
    order+=("$name")
}
# The USB adapter's driver and the xHCI controller it sits on; the virtio console
# that the guest reports through.
for wanted in ftdi_sio xhci_pci virtio_pci virtio_console; do
    place "$wanted"
done
# USB: emulated USB controllers whose gadget side plays the device (four, so that
# the CDC-ACM gadget and the adapter chips fit beside each other); the ACM
# function and the host's cdc-acm driver; FunctionFS, through which usb_gadget
# presents the adapter chips, and their drivers. g_serial itself is loaded by the
# cases that want the CDC-ACM device: it binds to a free controller at once, and
# its ports would then be in every group's /dev.
for wanted in dummy_hcd usb_f_acm cdc_acm usb_f_fs ch341 cp210x pl2303; do
    place "$wanted"
done
module_parameters[dummy_hcd]="num=4"
# Disks: virtio block devices with the file systems operators carry their files
# on (FAT with the code pages its mounts name by default and by choice, exFAT,
# and NTFS where the kernel has ntfs3), and device-mapper for a medium that
# fails part-way.
for wanted in virtio_blk vfat nls_cp437 nls_ascii nls_utf8 exfat dm_mod; do
    place "$wanted"
done
[ -z "${module_file[ntfs3]:-}" ] || place ntfs3
# The NFS server and client, for an NFS mount served by the guest itself.
for wanted in nfsd nfsv4; do
    [ -z "${module_file[$wanted]:-}" ] || place "$wanted"
done
on_demand=(g_serial)
for wanted in "${on_demand[@]}"; do
    for dependency in $(module_depends "${module_file[$wanted]}"); do
        place "$dependency"
    done
done

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,opt/tlv}

busybox=$(command -v busybox) || fail "busybox is missing (package busybox-static)"
# The guest has no C library of its own for busybox to use.
! ldd "$busybox" >/dev/null 2>&1 || fail "$busybox is not linked statically"
cp "$busybox" "$root/bin/busybox"
cp "$init_script" "$root/init"
chmod 755 "$root/init"

for name in "${order[@]}" "${on_demand[@]}"; do
    file=${module_file[$name]}
    case "$file" in
    *.ko.xz) xz -dc "$file" >"$root/lib/modules/$name.ko" ;;
    *.ko.zst) zstd -dcq "$file" >"$root/lib/modules/$name.ko" ;;
    *.ko.gz) gzip -dc "$file" >"$root/lib/modules/$name.ko" ;;
    *) cp "$file" "$root/lib/modules/$name.ko" ;;
    esac
done
for name in "${order[@]}"; do
    echo "$name ${module_parameters[$name]:-}" >>"$root/lib/modules/order"
done

# A user for the cases that save as an operator rather than as root (busybox su).
mkdir -p "$root/etc"
echo 'root:x:0:0::/tmp:/bin/sh' >"$root/etc/passwd"
echo 'operator:x:1000:1000::/tmp:/bin/sh' >>"$root/etc/passwd"
printf 'root:x:0:\noperator:x:1000:\n' >"$root/etc/group"

# dmsetup makes the failing medium; without it those cases skip.
dmsetup=$(PATH=$PATH:/usr/sbin:/sbin command -v dmsetup || true)
[ -z "$dmsetup" ] || binaries+=("$dmsetup")

# Our binaries at /opt/tlv, their shared libraries at the paths the loader expects.
for binary in "${binaries[@]}"; do
    cp "$binary" "$root/opt/tlv/"
    # A static binary has none (and ldd fails on it).
    { ldd "$binary" 2>/dev/null || true; } | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' |
        while IFS= read -r library; do
            mkdir -p "$root$(dirname "$library")"
            cp -L "$library" "$root$library"
        done
done

(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/initramfs.cpio.gz.new"
mv "$work/initramfs.cpio.gz.new" "$work/initramfs.cpio.gz"
cp "$vmlinuz" "$work/vmlinuz"
echo "prepare.sh: $(basename "$deb"), modules: ${order[*]}; on demand: ${on_demand[*]}" >&2
