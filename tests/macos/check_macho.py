#!/usr/bin/env python3
"""Checks a macOS program of corvane-acp as a file, without a Mac to run it on.

    check_macho.py PROGRAM ARCH TBD_DIR VERSION

ARCH is aarch64 or x86_64; TBD_DIR holds libSystem.<major>.tbd, the lists of what each macOS
release's libSystem exports (Zig's lib/libc/darwin); VERSION is what -version must name. Checks:

  - a 64-bit executable for ARCH;
  - the oldest macOS it runs on is 12.0;
  - it loads /usr/lib/libSystem.B.dylib and no other library;
  - every symbol it imports comes from libSystem, and libSystem of that oldest release exports it;
  - its code signature, which the arm64 program must have: ad hoc, every page's hash right;
  - it is stripped of debugging information;
  - what -version prints names the program's version and darwin-ARCH.

Prints one line per check; exits 1 when any fails.
"""

import hashlib
import re
import struct
import sys

MIN_MACOS = (12, 0)

CPU_TYPES = {"aarch64": 0x0100000C, "x86_64": 0x01000007}
TBD_TARGETS = {"aarch64": "arm64-macos", "x86_64": "x86_64-macos"}

MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
MH_PIE = 0x200000
LC_SEGMENT_64 = 0x19
LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_LOAD_DYLINKER = 0xE
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
LC_CODE_SIGNATURE = 0x1D
LC_MAIN = 0x80000028
LOADS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
         LC_LOAD_UPWARD_DYLIB}
PLATFORM_MACOS = 1

N_STAB, N_TYPE, N_EXT, N_UNDF = 0xE0, 0x0E, 0x01, 0x0

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


class MachO:
    def __init__(self, data):
        self.data = data
        (self.magic, self.cputype, _, self.filetype, ncmds, _, self.flags, _) = \
            struct.unpack_from("<IiiIIIII", data, 0)
        if self.magic != MH_MAGIC_64:
            raise ValueError("not a 64-bit Mach-O file (magic %#x)" % self.magic)
        self.commands = []  # (cmd, offset of the command)
        off = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, off)
            self.commands.append((cmd, off))
            off += size

    def find(self, cmd):
        return [off for c, off in self.commands if c == cmd]

    def cstring(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def section(self, segname, sectname):
        for off in self.find(LC_SEGMENT_64):
            nsects = struct.unpack_from("<I", self.data, off + 64)[0]
            for i in range(nsects):
                s = off + 72 + 80 * i
                sect = self.data[s:s + 16].rstrip(b"\0").decode()
                seg = self.data[s + 16:s + 32].rstrip(b"\0").decode()
                size = struct.unpack_from("<Q", self.data, s + 40)[0]
                fileoff = struct.unpack_from("<I", self.data, s + 48)[0]
                if seg == segname and sect == sectname:
                    return self.data[fileoff:fileoff + size]
        return None

    def symbols(self):
        """(name, n_type, n_desc) of every symbol table entry."""
        out = []
        for off in self.find(LC_SYMTAB):
            symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", self.data, off + 8)
            for i in range(nsyms):
                strx, ntype, _, desc, _ = struct.unpack_from("<IBBHQ", self.data, symoff + 16 * i)
                out.append((self.cstring(stroff + strx), ntype, desc))
        return out


def version_text(v):
    return "%d.%d.%d" % (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def libsystem_exports(tbd_path, target):
    """The symbols that libSystem and the libraries it re-exports export for target."""
    exported = set()
    text = open(tbd_path, encoding="utf-8").read()
    for doc in text.split("--- !tapi-tbd")[1:]:
        section = None
        targets = []
        # Each key with its value: a flow list [ ... ] over one or more lines, or a scalar.
        for m in re.finditer(r"^( *)(- )?([a-z-]+):[ \t]*(\[[^\]]*\]|[^\n]*)", doc, re.M):
            indent, item, key, value = m.group(1), m.group(2), m.group(3), m.group(4)
            if not indent and not item:
                section = key
                continue
            if key == "targets":
                targets = re.findall(r"[\w-]+", value)
                continue
            if section in ("exports", "reexports") and target in targets and value.startswith("["):
                if key in ("symbols", "weak-symbols", "thread-local-symbols"):
                    for name in re.findall(r"'([^']*)'|([^\s,\[\]']+)", value):
                        exported.add(name[0] or name[1])
                elif key in ("objc-classes", "objc-eh-types"):
                    for name in re.findall(r"[\w$]+", value):
                        exported.add("_OBJC_CLASS_$_" + name)
                        exported.add("_OBJC_METACLASS_$_" + name)
    return exported


def check_signature(m, arch):
    """Problems with the code signature; [] when it is sound or, on x86_64, absent."""
    sigs = m.find(LC_CODE_SIGNATURE)
    if not sigs:
        return ["no code signature (Apple silicon runs no unsigned program)"] \
            if arch == "aarch64" else []
    dataoff, datasize = struct.unpack_from("<II", m.data, sigs[0] + 8)
    blob = m.data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return ["the signature is no embedded signature (magic %#x)" % magic]
    problems = []
    directories = 0
    for i in range(count):
        slot, off = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot != CSSLOT_CODEDIRECTORY:
            continue
        directories += 1
        (cmagic, _, _, flags, hash_off, _, _, ncode, code_limit, hash_size, hash_type, _,
         page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", blob, off)
        if cmagic != CSMAGIC_CODEDIRECTORY:
            problems.append("slot 0 holds no code directory")
            continue
        if not flags & CS_ADHOC:
            problems.append("not an ad-hoc signature (flags %#x)" % flags)
        if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
            problems.append("hash type %d of size %d, not SHA-256" % (hash_type, hash_size))
            continue
        if code_limit != dataoff:
            problems.append("the signature covers %d bytes, the code ends at %d"
                            % (code_limit, dataoff))
        page = 1 << page_log2
        if ncode != (code_limit + page - 1) // page:
            problems.append("%d page hashes for %d bytes in pages of %d"
                            % (ncode, code_limit, page))
        bad = 0
        for i in range(ncode):
            chunk = m.data[i * page:min((i + 1) * page, code_limit)]
            want = blob[off + hash_off + i * 32:off + hash_off + (i + 1) * 32]
            if hashlib.sha256(chunk).digest() != want:
                bad += 1
        if bad:
            problems.append("%d of %d page hashes are wrong" % (bad, ncode))
    if directories == 0:
        problems.append("the signature has no code directory")
    return problems


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    path, arch, tbd_dir, version = sys.argv[1:]
    data = open(path, "rb").read()
    failures = 0

    def report(name, problems):
        nonlocal failures
        if problems:
            failures += 1
            for p in problems:
                print("FAIL %s: %s: %s" % (name, path, p))
        else:
            print("ok   %s" % name)

    try:
        m = MachO(data)
    except (ValueError, struct.error) as e:
        print("FAIL %s: %s" % (path, e))
        return 1

    problems = []
    if m.cputype != CPU_TYPES[arch]:
        problems.append("CPU type %#x, not %s's %#x" % (m.cputype, arch, CPU_TYPES[arch]))
    if m.filetype != MH_EXECUTE or not m.find(LC_MAIN):
        problems.append("not an executable with an entry point")
    if not m.flags & MH_PIE:
        problems.append("not position-independent")
    report("architecture %s, an executable" % arch, problems)

    problems = []
    builds = m.find(LC_BUILD_VERSION)
    minos = None
    if builds:
        platform, minos_raw = struct.unpack_from("<II", m.data, builds[0] + 8)
        if platform != PLATFORM_MACOS:
            problems.append("built for platform %d, not macOS" % platform)
        minos = (minos_raw >> 16, (minos_raw >> 8) & 0xFF)
    elif m.find(LC_VERSION_MIN_MACOSX):
        raw = struct.unpack_from("<I", m.data, m.find(LC_VERSION_MIN_MACOSX)[0] + 8)[0]
        minos = (raw >> 16, (raw >> 8) & 0xFF)
    if minos is None:
        problems.append("no minimum macOS version")
    elif minos != MIN_MACOS:
        problems.append("minimum macOS %d.%d, not %d.%d" % (minos + MIN_MACOS))
    report("minimum macOS %d.%d" % MIN_MACOS, problems)

    loaded = [m.cstring(off + struct.unpack_from("<I", m.data, off + 8)[0])
              for c, off in m.commands if c in LOADS]
    report("loads libSystem alone",
           [] if loaded == ["/usr/lib/libSystem.B.dylib"] else
           ["loads %s" % ", ".join(loaded) if loaded else "loads no library"])

    imports = sorted({(name, (desc >> 8) & 0xFF) for name, ntype, desc in m.symbols()
                      if not ntype & N_STAB and ntype & N_TYPE == N_UNDF and ntype & N_EXT})
    tbd = "%s/libSystem.%d.tbd" % (tbd_dir, MIN_MACOS[0])
    exported = libsystem_exports(tbd, TBD_TARGETS[arch])
    problems = []
    if not exported:
        problems.append("%s lists nothing for %s" % (tbd, TBD_TARGETS[arch]))
    for name, ordinal in imports:
        if ordinal != 1:
            problems.append("%s is looked up outside libSystem (library ordinal %d)"
                            % (name, ordinal))
        elif name not in exported:
            problems.append("%s is not exported by libSystem of macOS %d" % (name, MIN_MACOS[0]))
    if not imports:
        problems.append("no imported symbol found: the symbol table is unreadable")
    report("%d imported symbols, all in macOS %d's libSystem" % (len(imports), MIN_MACOS[0]),
           problems)

    report("code signature%s" % (" (ad hoc, page hashes)" if m.find(LC_CODE_SIGNATURE) else
                                 " (none, which Intel Macs allow)"),
           check_signature(m, arch))

    # Stripped of debugging information: no debug map (the stabs that point at object files)
    # is left. Zig 0.11's linker keeps the names of local functions all the same.
    stabs = [name for name, ntype, _ in m.symbols() if ntype & N_STAB]
    report("stripped of debugging information",
           ["%d debug map entries left, such as %s" % (len(stabs), ", ".join(stabs[:3]))]
           if stabs else [])

    # -version prints "corvane-acp VERSION PLATFORM; ...": both words are whole strings of the
    # program's constants.
    strings = set((m.section("__TEXT", "__cstring") or b"").split(b"\0"))
    problems = []
    for want in ("darwin-" + arch, version):
        if want.encode() not in strings:
            problems.append("no string %r among the program's constants" % want)
    for other in ("linux-x86_64", "linux-aarch64", "darwin-aarch64", "darwin-x86_64"):
        if other != "darwin-" + arch and other.encode() in strings:
            problems.append("names another platform, %s" % other)
    report("-version names %s darwin-%s" % (version, arch), problems)

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
