#!/usr/bin/env bash
# The Linux tools as a release engineer uses them, end to end: a package built from folders
# (Debian's 7z) and signed on Linux (osslsigncode, the stub first, the settings imported after
# the last signing); inspect's two verdicts; a test extraction whose product files match the
# folder, with Bootling's log in the output folder; then the faults: a text file given as an
# archive, and a package whose product archive has a bad CRC (testextract --check refuses it,
# a plain run names the file it left incomplete). The package the recipe made is also installed
# silently and uninstalled again with its cached program.
# (--reference needs the reference modules in the build's bin/reference.)
#   wrapper-recipe.sh ROOT            (BUILD_DIR, BOOTPACK_ARCH and WINEPREFIX as for tools/bootpack)
set -euo pipefail
root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/recipe.XXXXXX")
silo='{3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0B}'
drive_c="$WINEPREFIX/drive_c"
logs_before=$(ls "$drive_c/ProgramData/OstrelInstaller/Logs" 2>/dev/null || true)
# What the install leaves if the test stops half way: the product, its cache, the new run logs.
remove_install() {
    rm -rf "$drive_c"/Program\ Files*/MyApp "$drive_c"/Program\ Files*/OstrelInstaller/"$silo"
    for log in $(ls "$drive_c/ProgramData/OstrelInstaller/Logs" 2>/dev/null || true); do
        grep -qxF -- "$log" <<<"$logs_before" || rm -rf "$drive_c/ProgramData/OstrelInstaller/Logs/$log"
    done
}
trap 'remove_install; chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
cd "$work"
fail() { echo "wrapper-recipe: $*" >&2; exit 1; }
expect() {  # expect FILE TEXT: the file holds the text
    grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "\"$2\" not found"; }
}

mkdir -p myapp/bin myapp/docs ui install/InstallPackage
echo "MyApp readme" > myapp/readme.txt
head -c 300000 /dev/urandom > myapp/bin/payload.bin
echo "licence" > myapp/docs/licence.txt
echo "ui module" > ui/SetupShell.dll
echo "engine" > install/InstallPackage/SetupCore.dll
cat > app.json <<'JSON'
{"ProductId": "MyApp", "IsolationId": "{3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0B}",
 "IsolationRegistryHive": "Software\\Ostrel\\MyApp"}
JSON
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Recipe Test Signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout key.pem -out cert.pem </dev/null >/dev/null 2>&1
sign="osslsigncode sign -certs $work/cert.pem -key $work/key.pem -h sha256 -in {in} -out {out}"

# The recipe: a product folder and the reference engine and UI in, a signed package with its
# settings out.
"$root/tools/bootpack" build --reference --product myapp --settings app.json \
    --sign "$sign" -o MyApp-Setup.exe >build.out 2>&1 || { cat build.out >&2; fail "build failed"; }
expect build.out "wrote $work/MyApp-Setup.exe (signed on Linux"
# Each path in one form, the absolute Linux path, however it was given: relative, in a folder
# with a blank in its name, and the folders bootpack joins to one given.
mkdir "with blank"
"$root/tools/bootpack" build --sign-later --reference --product myapp -o "with blank/Later.exe" >later.out 2>&1 \
    || { cat later.out >&2; fail "the build for later signing failed"; }
expect later.out "bootpack: wrote $work/with blank/Later.exe (3 archives, unsigned, no settings yet)"
expect later.out "bootpack: sign $work/with blank/Later.exe, then import"
"$root/tools/bootpack" reference "with blank/ref" >reference.out 2>&1 || { cat reference.out >&2; fail "reference failed"; }
expect reference.out "$work/with blank/ref/UI"
expect reference.out "$work/with blank/ref/Install"
if grep -e 'Z:' -e '\\' build.out later.out reference.out; then fail "a path in another form"; fi
"$root/tools/bootpack" inspect "$work/MyApp-Setup.exe" >inspect.out 2>&1 || { cat inspect.out >&2; fail "inspect failed"; }
expect inspect.out "Package $work/MyApp-Setup.exe"
expect inspect.out "Windows verdict (WinVerifyTrust, default checks): 0x00000000 (valid)"
expect inspect.out "Signer: self-signed / not trusted here"
expect inspect.out "Strict verdict (certificate table holds exactly one certificate and nothing else): no: the settings block follows the certificate"
expect inspect.out "Product.7z  type product (1)"
expect inspect.out '"MyApp"'
# What the strict verdict stands for: osslsigncode refuses the table as it is.
if osslsigncode verify -CAfile cert.pem -in MyApp-Setup.exe >verify.out 2>&1; then fail "osslsigncode accepted a table with the settings block"; fi
expect verify.out "Corrupted attribute certificate table"

# Test extraction: the product's files as they were, the stub signed, the log kept.
"$root/tools/testextract" MyApp-Setup.exe out --product >extract.out 2>&1 || { cat extract.out >&2; fail "testextract failed"; }
expect extract.out "Bootling copies the package's files unchanged and does not check them"
expect extract.out "exit code: 0x00000000 (success)"
expect extract.out "log (UTF-16): $work/out/testextract.log"
[ -s out/testextract.log ] || fail "no log in the output folder"
diff -r myapp out/Archive || fail "the unpacked product differs from its folder"
# The reference modules where the install cache expects them.
7z l -ba out/UI.7z >ui.list
expect ui.list "SetupShell.dll"
expect ui.list "09/01/SetupShell.loc"
7z l -ba out/Install.7z >install.list
expect install.list "InstallPackage/SetupCore.dll"
expect ui.list "kqIPC.dll"
osslsigncode verify -CAfile cert.pem -in out/CacheStub.exe >/dev/null 2>&1 || fail "the stub was not signed"

# The recipe's package installs silently and uninstalls with its cached program. A run that
# asks for a restart must not restart the machine the test runs on.
export BOOTLING_NO_RESTART=1
winpath() { printf '%s' "${1//\//\\}"; }
code=$("$root/tools/winrun" "Z:$(winpath "$work/MyApp-Setup.exe")" /qn | tr -d '\r' | tail -n 1) || [ $? -eq 1 ]
[ "$code" = 0x00000000 ] || fail "the silent install ended with $code"
installed=$(ls -d "$drive_c"/Program\ Files*/MyApp 2>/dev/null | head -n 1)
[ -n "$installed" ] || fail "the silent install installed nothing"
diff -r myapp "$installed" || fail "the installed product differs from its folder"
stub=$(ls "$drive_c"/Program\ Files*/OstrelInstaller/"$silo"/MyApp/0.0.0.0/CacheStub.exe | head -n 1)
code=$("$root/tools/winrun" "C:$(winpath "${stub#"$drive_c"}")" /uninstall /qn | tr -d '\r' | tail -n 1) || [ $? -eq 1 ]
[ "$code" = 0x00000000 ] || fail "the silent uninstall ended with $code"
[ ! -e "$installed" ] || [ -z "$(find "$installed" -type f)" ] || fail "the uninstall left files in $installed"

# Reproducible: two copies of the product folder under other names, touched at different
# times, give byte-identical packages before signing.
cp -r myapp copy-one && cp -r myapp copy-two
find copy-one -exec touch -d '2001-02-03 04:05:06' {} +
find copy-two -exec touch -d '2024-06-07 08:09:10' {} +
for copy in copy-one copy-two; do
    "$root/tools/bootpack" build --sign-later --reference --product "$copy" -o "$copy.exe" >/dev/null \
        || fail "the build from $copy failed"
done
cmp copy-one.exe copy-two.exe || fail "two builds of the same product differ"

# A text file given as an archive: refused by name (a Linux path), nothing written.
echo "not an archive" > Fake.7z
if "$root/tools/bootpack" build --ui ui --install install --product Fake.7z --settings app.json \
    -o Bad.exe >bad.out 2>&1; then fail "a text file was taken as an archive"; fi
expect bad.out "archive $work/Fake.7z (product): not a sound 7z archive: 0x80047C73 (not a 7z archive)"
[ ! -e Bad.exe ] || fail "a refused build left its output"

# A product archive with a bad CRC (stored, so a changed byte decodes and fails its CRC).
(cd myapp && 7z a -bd -m0=Copy "$work/Stored.7z" . >/dev/null)
"$root/tools/bootpack" build --ui ui --install install --product Stored.7z --settings app.json \
    -o Crc.exe >/dev/null 2>&1 || fail "build of the stored archive failed"
offset=$("$root/tools/bootpack" inspect --json Crc.exe | python3 -c '
import json, sys
entry = [e for e in json.load(sys.stdin)["table"]["entries"] if e["typeName"] == "product"][0]
print(entry["offset"] + entry["size"] // 2)')
printf '\125' | dd of=Crc.exe bs=1 seek="$offset" conv=notrunc 2>/dev/null
if "$root/tools/testextract" Crc.exe checked --product --check >check.out 2>&1; then fail "--check passed a bad CRC"; fi
expect check.out "Stored.7z (product): FAILED 0x80047C70 (CRC error)"
[ ! -e checked ] || fail "--check extracted a package whose archives do not decode"
if "$root/tools/testextract" Crc.exe crc --product >crc.out 2>&1; then fail "a bad CRC passed the test extraction"; fi
expect crc.out "exit code: 0x80047C70 (CRC error)"
expect crc.out "incomplete: $work/crc/Archive/bin/payload.bin"
echo "wrapper-recipe: passed"
