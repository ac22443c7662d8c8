#!/usr/bin/env bash
# vm-test.sh ARCH [KERNEL]: runs the live tests in a virtual machine of ARCH
# (aarch64 or x86_64) booted on a Debian kernel, and prints one line per test
# and a closing "N passed, N failed" line; exits 0 only when none failed.
#
# KERNEL is a Debian kernel package of that architecture, fetched with
# apt-get download: linux-image-6.1.0-61-arm64, or a metapackage such as
# linux-image-arm64 for the kernel it depends on, from this host's release
# or, written SUITE/PACKAGE, from another suite of the Debian archive
# (trixie/linux-image-arm64); or the path of a kernel .deb. By default, the
# current kernel of this host's release. The only other thing fetched is
# busybox-static of that architecture, whose applets are the machine's shell
# and commands. The machine holds an initramfs and nothing
# else: the statically linked zerka, the live tests and the programs they
# trace (scripts/cross-build.sh ARCH builds them into build-ARCH, or
# ZERKA_VM_BUILD), on the serial console. No kernel module is loaded.
#
# ZERKA_VM_TESTS lists the test programs to run (default: every live and
# BPF test and the ABI test of ARCH); ZERKA_VM_FILTER is their gtest filter
# (default: all but the cases that need more than busybox, below);
# ZERKA_VM_TIMEOUT caps the whole run in seconds (default 3000: the full set
# takes about 25 minutes in an emulated AArch64 machine);
# ZERKA_VM_LOG names a file to keep the machine's console output in.
# Exit status: 0 all passed, 1 a test failed or the machine did not finish,
# 2 usage, 77 this machine cannot run the virtual machine (said on one line).
# Nothing it started is left running, whatever ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: vm-test.sh aarch64|x86_64 [[SUITE/]KERNEL_PACKAGE|KERNEL.deb]}
kernel=${2:-}
case $arch in
  aarch64) deb_arch=arm64 qemu=qemu-system-aarch64 qemu_pkg=qemu-system-arm console=ttyAMA0 ;;
  x86_64) deb_arch=amd64 qemu=qemu-system-x86_64 qemu_pkg=qemu-system-x86 console=ttyS0 ;;
  *) echo "vm-test.sh: no virtual machine for '$arch' (aarch64 or x86_64)" >&2; exit 2 ;;
esac
build=${ZERKA_VM_BUILD:-build-$arch}
limit=${ZERKA_VM_TIMEOUT:-3000}
skip() { echo "vm-test $arch: skipped: $*"; exit 77; }

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
need=()
command -v "$qemu" >/dev/null || need+=("$qemu_pkg")
command -v cpio >/dev/null || need+=(cpio)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"; } \
    >/dev/null 2>&1 || skip "cannot install ${need[*]}"
fi
command -v "$qemu" >/dev/null || skip "no $qemu"

tmp=$(mktemp -d /tmp/zerka-vm-XXXXXX)
qpid=""
cleanup() {
  if [ -n "$qpid" ]; then kill -9 "$qpid" 2>/dev/null || true; wait "$qpid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

bash scripts/cross-build.sh "$arch" "$build" >"$tmp/build.log" 2>&1 || { tail -30 "$tmp/build.log"; echo "vm-test $arch: the build failed" >&2; exit 1; }
[ -x "$build/tests/bpf_loader_test" ] || { echo "vm-test $arch: $build has no live capture (see its configure output)" >&2; exit 1; }

# The packages, from the Debian archive this host's apt uses: its release
# (and the release's security updates, which carry its kernels), and the
# suite KERNEL names, if another.
mkdir -p "$tmp/debs" "$tmp/apt/lists/partial" "$tmp/apt/cache/archives/partial"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
archive_uri() {  # the host's source of the Debian archive ($1: debian or debian-security)
  { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ for (i = 2; i <= NF; i++) print $i }'
    grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed 's/\[[^]]*\]//' | awk '{ print $2 }'
  } | grep -E "/$1/?\$" | head -n 1 || true
}
main_uri=$(archive_uri debian)
security_uri=$(archive_uri debian-security)
[ -n "$release" ] && [ -n "$main_uri" ] || { echo "vm-test $arch: this host's apt has no Debian archive to fetch from" >&2; exit 1; }
suite=$release
case $kernel in */*) [ -f "$kernel" ] || { suite=${kernel%%/*}; kernel=${kernel#*/}; } ;; esac
{
  echo "deb $main_uri $release main"
  [ -z "$security_uri" ] || echo "deb $security_uri $release-security main"
  case $suite in
    "$release") ;;
    *-security) echo "deb $security_uri $suite main" ;;
    *) echo "deb $main_uri $suite main" ;;
  esac
} >"$tmp/apt/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$tmp/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$tmp/apt/lists" -o Dir::Cache="$tmp/apt/cache" -o Acquire::Languages=none
  -o APT::Architecture="$deb_arch" -o APT::Architectures::="$deb_arch")
# Another suite's packages before the release's.
[ "$suite" = "$release" ] || apt_opts+=(-o APT::Default-Release="$suite")
apt-get "${apt_opts[@]}" update -qq >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; echo "vm-test $arch: apt-get update failed" >&2; exit 1; }
fetch() {
  (cd "$tmp/debs" && apt-get "${apt_opts[@]}" download -qq "$1" >>"$tmp/apt.log" 2>&1) ||
    { tail -n 5 "$tmp/apt.log"; echo "vm-test $arch: cannot fetch $1 from $suite" >&2; exit 1; }
}
# The kernel image alone: no module is needed (the console is the serial
# port, the root file system the initramfs). Debian's newer kernels keep it
# in a package that linux-image-VERSION depends on (linux-binary-VERSION).
mkdir -p "$tmp/kernel" "$tmp/bb"
image_of() { dpkg-deb -c "$1" | awk '{ print $NF }' | grep -E '^\./(boot/vmlinuz-|usr/lib/modules/[^/]+/vmlinuz$)' | head -n 1 || true; }
vmlinuz=""
if [ -f "$kernel" ]; then
  cp "$kernel" "$tmp/debs/kernel.deb"
  member=$(image_of "$tmp/debs/kernel.deb")
  [ -z "$member" ] || { dpkg-deb --fsys-tarfile "$tmp/debs/kernel.deb" | tar -x -C "$tmp/kernel" "$member"; vmlinuz=$tmp/kernel/$member; }
else
  [ -n "$kernel" ] || kernel=linux-image-$deb_arch
  want=$kernel
  for round in 1 2 3; do
    next=""
    for p in $want; do
      fetch "$p"
      deb=$(ls -t "$tmp"/debs/*.deb | head -n 1)
      member=$(image_of "$deb")
      if [ -n "$member" ]; then
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp/kernel" "$member"
        vmlinuz=$tmp/kernel/$member
        break 2
      fi
      next="$next $(apt-cache "${apt_opts[@]}" depends "$p" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-\(image\|binary\)-[0-9][^ :<>]*\).*/\1/p')"
    done
    want=$next
  done
fi
fetch busybox-static
dpkg-deb -x "$tmp"/debs/busybox-static_*.deb "$tmp/bb"
[ -n "$vmlinuz" ] || { echo "vm-test $arch: $kernel holds no kernel image" >&2; exit 1; }
case $vmlinuz in
  */boot/vmlinuz-*) kver=${vmlinuz##*/vmlinuz-} ;;
  *) kver=$(basename "$(dirname "$vmlinuz")") ;;
esac

# The initramfs: busybox's applets as hard links under /usr/bin (/bin is a
# link to it, as on Debian), and the programs at the paths they were built
# with, since the tests name zerka and live_calls by those.
root=$tmp/root
mkdir -p "$root"/{usr/bin,proc,sys,dev,tmp,etc,root,run}
ln -s usr/bin "$root/bin"
ln -s usr/bin "$root/sbin"
bb=$(find "$tmp/bb" -path '*bin/busybox' -type f | head -n 1)
[ -n "$bb" ] || { echo "vm-test $arch: busybox-static holds no busybox" >&2; exit 1; }
cp "$bb" "$root/usr/bin/busybox"
abs=$(cd "$build" && pwd)
src=$PWD
mkdir -p "$root$abs/tests" "$root$src"
strip=${arch}-linux-gnu-strip
command -v "$strip" >/dev/null || strip=strip
tests=${ZERKA_VM_TESTS:-}
if [ -z "$tests" ]; then
  for f in "$build"/tests/live_*_test "$build"/tests/bpf_*_test "$build/tests/${arch}_abi_test"; do
    [ -x "$f" ] && tests="$tests $(basename "$f")"
  done
fi
for t in zerka tests/live_calls $(printf 'tests/%s ' $tests); do
  [ -x "$build/$t" ] || { echo "vm-test $arch: $build/$t is not built" >&2; exit 1; }
  "$strip" -o "$root$abs/$t" "$build/$t"
done
# Cases that need more than busybox: GNU cat (busybox's copies a file with
# sendfile, not read and write), util-linux's unshare (--cgroup), a dynamic
# /bin/true (its loader's mappings) and a shell that starts ls with execve
# (busybox's runs its own applet in the child).
filter=${ZERKA_VM_FILTER:--LiveCapture.ShellCommandFieldByField:LiveCapture.DescriptorsReadWithTheirPathsAsStracesDo:LiveStart.DescendantsAreFollowedToTheirEnd:LiveProcess.AProcessTreesLifeFieldByField:LiveProcess.AnMmapTellsTheFiguresItLeft:LiveProcess.AVforkedProgramKeepsItsOwnName}
cat >"$root/init" <<EOF
#!/usr/bin/busybox sh
/usr/bin/busybox --list | while read -r a; do [ -e /usr/bin/\$a ] || /usr/bin/busybox ln /usr/bin/busybox /usr/bin/\$a; done
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# /tmp is the initramfs's own (no tmpfs over it: a checkout under /tmp holds
# the programs at their build paths).
chmod 1777 /tmp
# The control groups as a hybrid host has them: the pids hierarchy and the
# unified one, where the tests make their groups.
mount -t tmpfs cgroup /sys/fs/cgroup
mkdir -p /sys/fs/cgroup/pids /sys/fs/cgroup/unified
mount -t cgroup -o pids pids /sys/fs/cgroup/pids 2>/dev/null
mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified 2>/dev/null
ip link set lo up
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "nobody:x:65534:65534:nobody:/:/bin/false" >>/etc/passwd
echo "root:x:0:" >/etc/group
export PATH=/usr/bin HOME=/root
echo "zerka-vm: up \$(cut -d' ' -f1 /proc/uptime)s, kernel \$(uname -r) \$(uname -m), btf \$([ -r /sys/kernel/btf/vmlinux ] && echo yes || echo no)"
cd $src
for t in $tests; do
  echo "zerka-vm: run \$t"
  start=\$(cut -d' ' -f1 /proc/uptime)
  timeout ${ZERKA_VM_TEST_TIMEOUT:-900} $abs/tests/\$t --gtest_filter='$filter' --gtest_color=no </dev/null 2>&1
  echo "zerka-vm: end \$t status \$? from \$start to \$(cut -d' ' -f1 /proc/uptime)s"
done
echo "zerka-vm: done \$(cut -d' ' -f1 /proc/uptime)s"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$tmp/initramfs.gz"

case $arch in
  aarch64) machine=(-M virt -cpu max) ;;
  # One thread for all the emulated CPUs: with a thread each, an x86_64
  # kernel that patches its tracepoint calls while another CPU runs them
  # met a stale breakpoint (an int3 oops in trace_syscall_enter).
  x86_64) machine=(-M q35 -cpu max) tcg=tcg,thread=single ;;
esac
echo "vm-test $arch: kernel $kernel ($kver), tests:$tests"
log=$tmp/console.log
boot() {
  : >"$log"
  "$qemu" "${machine[@]}" -accel "$1" -smp 2 -m 1024 -nodefaults -no-reboot -display none \
    -kernel "$vmlinuz" -initrd "$tmp/initramfs.gz" -serial "file:$log" \
    -append "console=$console panic=-1 loglevel=3 rdinit=/init" </dev/null >"$tmp/qemu.log" 2>&1 &
  qpid=$!
}
stop() {
  kill -9 "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  qpid=""
}
begin=$SECONDS
# KVM where it works (for x86_64 on an x86_64 host): a /dev/kvm that does not
# boot the kernel in 30 s (a nested one may not) gives way to software
# emulation.
if [ "$arch" = x86_64 ] && [ "$(uname -m)" = x86_64 ] && [ -w /dev/kvm ] && [ "${ZERKA_VM_ACCEL:-}" != tcg ]; then
  boot kvm
  while kill -0 "$qpid" 2>/dev/null && ! grep -q "^zerka-vm: up" "$log" && [ $((SECONDS - begin)) -lt 30 ]; do sleep 1; done
  if ! grep -q "^zerka-vm: up" "$log"; then
    stop
    echo "vm-test $arch: KVM did not boot the kernel in 30s; software emulation instead"
    begin=$SECONDS
    boot "${tcg:-tcg}"
  fi
else
  boot "${tcg:-tcg}"
fi
while kill -0 "$qpid" 2>/dev/null && [ $((SECONDS - begin)) -lt "$limit" ]; do sleep 1; done
finished=1
if kill -0 "$qpid" 2>/dev/null; then finished=0; fi
stop
elapsed=$((SECONDS - begin))
[ -z "${ZERKA_VM_LOG:-}" ] || cp "$log" "$ZERKA_VM_LOG"
if grep -q "^zerka-vm: up" "$log"; then
  grep "^zerka-vm: up" "$log" | sed "s/^zerka-vm:/vm-test $arch: booted/"
elif [ -s "$tmp/qemu.log" ]; then
  cat "$tmp/qemu.log"
  # A qemu that cannot start here (no emulation of the machine) is no
  # failure of the tests.
  grep -qiE "could not|unsupported|not supported|failed to" "$tmp/qemu.log" && skip "$qemu does not start: $(head -n 1 "$tmp/qemu.log")"
fi

# One line per test case from gtest's output, and one for a program that
# crashed or ran out of time before it had said how its tests ended.
tr -d '\r' <"$log" | awk -v arch="$arch" -v finished="$finished" -v elapsed="$elapsed" '
  /^zerka-vm: run / { prog = $3; open_case = ""; pfail = 0; next }
  /^\[ RUN      \] / { open_case = $4; next }
  /^\[       OK \] .* \([0-9]+ ms\)$/ { print "pass " $4; pass++; open_case = ""; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "skip " $4; skipped++; open_case = ""; next }
  /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { print "FAIL " $4; fail++; pfail++; open_case = ""; next }
  /^zerka-vm: end / {
    if ($5 != "0" && open_case != "") { print "FAIL " open_case " (" prog " ended with status " $5 ")"; fail++ }
    else if ($5 != "0" && !pfail) { print "FAIL " prog " (ended with status " $5 ")"; fail++ }
    open_case = ""; prog = ""; next
  }
  /^zerka-vm: done / { done = 1 }
  END {
    if (prog != "") { print "FAIL " (open_case != "" ? open_case : prog) " (the machine stopped while it ran)"; fail++ }
    if (!done) { print "FAIL " arch " virtual machine: it did not finish (" (finished ? "it stopped" : "time limit") " after " elapsed "s)"; fail++ }
    printf "vm-test %s: %ds in the machine\n", arch, elapsed
    printf "%d passed, %d failed, %d skipped\n", pass, fail, skipped
    exit fail ? 1 : 0
  }' || { echo "vm-test $arch: the console's last lines:"; tail -n 40 "$log"; exit 1; }
