#!/usr/bin/env bash
# The driver DLL exports `create` and nothing else, undecorated; it imports only system DLLs and
# libkxhost.dll (the C++ runtime is linked in).
#     exports_test.sh OBJDUMP DLL
set -euo pipefail
objdump=$1 dll=$2
table=$("$objdump" -p "$dll")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | sed -n 's/^\s*\[ *[0-9]*\] //p')
[ "$exports" = "create" ] || { echo "FAIL: exports of $dll: '$exports' (want only create)"; exit 1; }
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$table" | sort | tr '\n' ' ')
for dll_name in $imports; do
  case "$dll_name" in
    KERNEL32.dll | msvcrt.dll | libkxhost.dll | ADVAPI32.dll | USER32.dll) ;;
    *) echo "FAIL: $dll imports $dll_name (imports: $imports)"; exit 1 ;;
  esac
done
echo "ok: exports create only; imports $imports"
