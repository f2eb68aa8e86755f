#!/usr/bin/env bash
# An image with no read-only data gets its side file too: its debug link keeps the debug
# directory in a section of its own, which the image lacks.
# Arguments: clang++ lld-link corvanix-debugfile llvm-symbolizer llvm-readobj WORK [FLAGS...]
set -euo pipefail
clang=$1 lld=$2 debugfile=$3 symbolizer=$4 readobj=$5 work=$6
shift 6
rm -rf "$work"
mkdir -p "$work"
cd "$work"
printf 'extern "C" unsigned long long ModuleEntry(void*, void*) { return 0; }\n' > Bare.cpp
"$clang" --target=x86_64-unknown-windows "$@" -mno-red-zone -c Bare.cpp -o Bare.obj
link=("$lld" /nologo /subsystem:efi_boot_service_driver /entry:ModuleEntry /nodefaultlib /dll
      /align:32 /filealign:32 /opt:ref /ignore:4108 /timestamp:0)
"${link[@]}" /out:Bare.efi Bare.obj 2>/dev/null
"${link[@]}" /debug:dwarf /out:Bare.dwarf.dll Bare.obj 2>/dev/null
"${link[@]}" /debug:dwarf /base:0x280000000 /out:Bare.moved.dll Bare.obj 2>/dev/null
if "$readobj" --sections Bare.efi | grep -q 'Name: .rdata'; then
  echo "the fixture has read-only data; it shows nothing" >&2
  exit 1
fi
"$debugfile" Bare.efi Bare.dwarf.dll Bare.moved.dll Bare.debug
base=$("$readobj" --file-headers Bare.efi | sed -n 's/^ *ImageBase: *//p')
entry=$("$readobj" --file-headers Bare.efi | sed -n 's/^ *AddressOfEntryPoint: *//p')
at=$(printf '0x%x' $((base + entry)))
said=$("$symbolizer" --obj=Bare.debug "$at")
if ! grep -q '^ModuleEntry$' <<<"$said" || ! grep -q 'Bare.cpp:1' <<<"$said"; then
  echo "the side file does not name ModuleEntry at $at: $said" >&2
  exit 1
fi
echo "side file of an image without read-only data names ModuleEntry at $at"
