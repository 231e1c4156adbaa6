#!/usr/bin/env bash
# End-to-end test of qorvex-report: the command line, a page from a small
# fixture and one from a 25,000-gene result checked for well-formedness,
# self-containment and size, and both rendered in headless Chromium to PNGs
# that must show a real picture.
#
# Usage: report_render_test.sh PATH/TO/qorvex-report
# Needs xmllint (Debian: libxml2-utils) and Chromium (Debian: chromium; or
# set QORVEX_CHROMIUM); scripts/setup.sh installs them, and without them the
# test skips with the reason (exit status 77). Set QORVEX_KEEP=DIR to keep
# the pages and screenshots there.
set -u

report=${1:?usage: report_render_test.sh PATH/TO/qorvex-report}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/report_render.XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
die() { echo "FAIL: $*"; echo "$passed passed, $((failed + 1)) failed"; exit 1; }

# ---- Tools ----------------------------------------------------------------

# The test installs nothing: scripts/setup.sh does (scripts/test.sh passes it
# libxml2-utils and chromium). A missing tool makes the test skip with the
# reason, through ctest's SKIP_RETURN_CODE (77).
skip() { echo "SKIP: $*"; exit 77; }

command -v xmllint >/dev/null 2>&1 || skip "xmllint is missing (Debian: libxml2-utils; bash scripts/setup.sh libxml2-utils)"
command -v python3 >/dev/null 2>&1 || skip "python3 is missing; it decodes screenshots and makes fixtures"

find_chromium() {
  if [ -n "${QORVEX_CHROMIUM:-}" ]; then
    command -v "$QORVEX_CHROMIUM" 2>/dev/null || echo "$QORVEX_CHROMIUM"
    return
  fi
  command -v chromium 2>/dev/null || command -v chromium-browser 2>/dev/null || true
}
chromium=$(find_chromium)
# Without a browser every other check still runs; the test then ends as
# skipped rather than passed, since the pages were not rendered.
no_browser=""
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  no_browser="no runnable Chromium (tried \$QORVEX_CHROMIUM, chromium, chromium-browser; Debian: chromium)"
fi

# ---- The command line -------------------------------------------------------

fixture="$here/report_fixtures/small_result.txt"
cp "$fixture" "$work/small.txt" || die "cannot copy the fixture $fixture"
printf '1\t2\ngeneID\tannotation\tA\tB\ng1\tx\t1.0\n' >"$work/bad.txt"

# expect NAME STATUS STDERR_PATTERN -- ARGS...: runs the program and checks
# its exit status and (when the pattern is not empty) what it says on stderr.
expect() {
  local name=$1 status=$2 pattern=$3
  shift 4
  "$report" "$@" >"$work/out.txt" 2>"$work/err.txt"
  local got=$?
  if [ "$got" -ne "$status" ]; then
    fail "$name: exit status $got, expected $status ($(head -c 300 "$work/err.txt"))"
  elif [ -n "$pattern" ] && ! grep -qF -- "$pattern" "$work/err.txt"; then
    fail "$name: stderr lacks '$pattern': $(head -c 300 "$work/err.txt")"
  else
    pass "$name"
  fi
}

expect "help" 0 "" -- --help
grep -q '^Usage: qorvex-report RESULT_FILE' "$work/out.txt" || fail "help text lacks the usage line"
expect "version" 0 "" -- --version
grep -Eq '^qorvex-report [0-9]' "$work/out.txt" || fail "version line: $(cat "$work/out.txt")"
expect "no arguments" 2 "no result file given" --
expect "two result files" 2 "only one result file" -- "$work/small.txt" "$work/small.txt"
expect "unknown option" 2 "unknown option '--colour'" -- --colour "$work/small.txt"
expect "-o without a name" 2 "needs a file name" -- "$work/small.txt" -o
expect "output is the input" 2 "is the result file itself" -- "$work/small.txt" -o "$work/small.txt"
expect "missing result file" 1 "cannot read result file '$work/absent.txt': No such file or directory" -- "$work/absent.txt"
expect "malformed result file" 1 "result file '$work/bad.txt', line 3:" -- "$work/bad.txt"
expect "output directory missing" 3 "'$work/no/such/dir/p.html': No such file or directory" -- "$work/small.txt" -o "$work/no/such/dir/p.html"
[ ! -e "$work/absent.txt.html" ] && [ ! -e "$work/bad.txt.html" ] || fail "a failed run left a page behind"

echo "old page" >"$work/kept.html"
expect "malformed input keeps the old page" 1 "line 3" -- "$work/bad.txt" -o "$work/kept.html"
[ "$(cat "$work/kept.html")" = "old page" ] || fail "a failed run changed the existing output file"
leftovers=$(find "$work" -name '*.tmp*' | wc -l)
[ "$leftovers" -eq 0 ] || fail "temporary files left behind: $(find "$work" -name '*.tmp*')"

expect "default output name" 0 "" -- "$work/small.txt"
[ -s "$work/small.txt.html" ] || fail "no page at the default name small.txt.html"

# ---- The label table ---------------------------------------------------------

expect "--labels without a name" 2 "option '--labels' needs a file name" -- "$work/small.txt" --labels
expect "labels is the input" 2 "is the result file itself" -- "$work/small.txt" --labels "$work/small.txt"
expect "labels is the page" 2 "is the page itself" -- "$work/small.txt" -o "$work/p.html" --labels "$work/p.html"
expect "labels written" 0 "" -- "$work/small.txt" -o "$work/with-labels.html" --labels "$work/small.labels.tsv"
# The page and the table are one outcome: a table that cannot be written
# leaves no page either.
expect "labels directory missing" 3 "cannot create the output file '$work/no/labels.tsv'" -- "$work/small.txt" -o "$work/lone.html" --labels "$work/no/labels.tsv"
[ ! -e "$work/lone.html" ] || fail "a failed label table left its page behind"
# One line per gene after the header, each with the number of the group the
# result file puts it in (empty for the last group), checked by reading the
# result file independently.
if verdict=$(python3 - "$work/small.txt" "$work/small.labels.tsv" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
groups, group, nones, expected = [], 1, 0, []
for line in lines[2:]:
    if line == "NONE":
        nones += 1
        if nones == 3:
            group, nones = group + 1, 0
        continue
    if line:
        f = line.split("\t")
        expected.append((f[0], f[1], group))
last = group - 1  # the group of genes in no tight cluster
want = ["geneID\tannotation\tcluster"] + ["%s\t%s\t%s" % (i, a, "" if g == last else g) for i, a, g in expected]
got = open(sys.argv[2], encoding="utf-8").read().split("\n")
if got[-1] != "":
    sys.exit("the table does not end in a line feed")
if got[:-1] != want:
    sys.exit("table differs: %r" % [(w, g) for w, g in zip(want, got) if w != g][:3])
print("%d genes" % len(expected))
PY
); then
  pass "label table: one line per gene, clusters as in the result file ($verdict)"
else
  fail "label table: $verdict"
fi

# ---- The pages ---------------------------------------------------------------

# check_page PAGE: well-formed, self-contained.
check_page() {
  local page=$1 name
  name=$(basename "$page")
  if [ ! -s "$page" ]; then
    fail "$name was not written"
    return
  fi
  if xmllint --noout "$page" 2>"$work/xmllint.txt"; then
    pass "$name is well-formed"
  else
    fail "$name is not well-formed: $(head -5 "$work/xmllint.txt")"
  fi
  if grep -qiE '<(script|link|img|iframe|object|embed)[ >/]|@import|url\(|javascript:|src=' "$page"; then
    fail "$name has scripts or outside references: $(grep -oiE '<(script|link|img|iframe|object|embed)[ >/]|@import|url\(|javascript:|src=' "$page" | head -3)"
  elif grep -oE 'https?://[^"]*' "$page" | grep -vqxE 'http://www\.w3\.org/(1999/xhtml|2000/svg)'; then
    fail "$name names an outside address: $(grep -oE 'https?://[^"]*' "$page" | sort -u | head -3)"
  elif grep -oE 'href="[^"]*"' "$page" | grep -vqE '^href="(#|data:text/tab-separated-values;)'; then
    fail "$name links outside itself: $(grep -oE 'href="[^"]*"' "$page" | grep -vE '^href="(#|data:)' | head -3)"
  else
    pass "$name is self-contained"
  fi
}

# count XPATH PAGE: number of matching nodes.
count() { xmllint --xpath "count($1)" "$2" 2>/dev/null; }

small="$work/small.html"
"$report" "$work/small.txt" -o "$small" || fail "small page not written"
check_page "$small"
svgs=$(count '//*[local-name()="svg"]' "$small")
[ "$svgs" = "4" ] && pass "small page: a heatmap and a profile for each of 2 found clusters" ||
  fail "small page has $svgs SVG figures, expected 4"
grep -q '>not found<' "$small" && pass "small page lists the cluster not found" || fail "small page: no 'not found' row"
grep -q 'kinase &lt;alpha&gt; &amp; &quot;beta&quot; subunit' "$small" && pass "annotation escaped" ||
  fail "annotation with <, & and quotes not escaped as expected"
links=$(count '//*[local-name()="a"][@download][starts-with(@href, "data:text/tab-separated-values;")]' "$small")
[ "$links" = "1" ] && pass "small page offers the label table as a data: link" ||
  fail "small page has $links label table links, expected 1"
grep -q 'Run parameters' "$small" && fail "small.txt is not named after a run, yet the page shows parameters" ||
  pass "a page of a file not named after a run shows no parameters"
named="$work/qorvex_3_4_8_0.1_0.7_5_2_20_0.7_2.txt"
cp "$work/small.txt" "$named"
"$report" "$named" -o "$work/named.html" || fail "page of the run-named file not written"
check_page "$work/named.html"
rows=$(count '//*[local-name()="table"][@class="run"]//*[local-name()="tr"]' "$work/named.html")
[ "$rows" = "10" ] && grep -q '<th>subSampFraction</th><td><code>0.7</code>' "$work/named.html" &&
  pass "a page of qorvex_TAG.txt shows the ten parameters" || fail "run parameters: $rows rows"

large_txt="$work/large.txt"
python3 "$here/report_make_fixture.py" synthetic --genes 25000 --samples 38 \
  --clusters 6000,4000,0,3000,2000,500 --missing 0.02 --seed 5 >"$large_txt" || die "could not make the large fixture"
large="$work/large.html"
"$report" "$large_txt" -o "$large" || fail "large page not written"
check_page "$large"
size=$(stat -c %s "$large")
[ "$size" -lt 4000000 ] && pass "large page is $size bytes" || fail "large page is $size bytes (over 4 MB)"
grep -q 'the 6000 genes are drawn as 300 rows' "$large" && grep -q '200 of the 6000 members are drawn' "$large" &&
  pass "large page says how it thinned" || fail "large page does not say how the heatmap and profiles were thinned"

# ---- The page with the run's other files ---------------------------------------

# The small fixture as a run of 3 4 8 0.1 0.7 5 2 20 0.7 2 would have written
# it, with its log beside it: cluster 1 found at the first call, cluster 2 not
# found in three calls, cluster 3 found at once. The scores and shares are
# stand-ins in the real layouts (report_make_runfiles.py).
ks() { local k; for k in "$@"; do echo "nclusters: $k"; done; }
{
  printf 'read in 23 genes and 10 samples\n\nLooking for the 1th tight cluster:\n'
  ks 4 5 6
  printf 'The 1th cluster found!!\nClustSize: 12. Remaining number of genes: 11\n\nLooking for the 2th tight cluster:\n'
  ks 3 4 5 6 7 3 4 5 6 7 3 4 5 6 7
  printf 'Warning: the 2th cluster not found!\nLooking for the 3th tight cluster:\n'
  ks 2 3
  printf 'The 3th cluster found!!\nClustSize: 5. Remaining number of genes: 6\n\n'
} >"$work/temp_log_3_4_8_0.1_0.7_5_2_20_0.7_2.txt"
python3 "$here/report_make_runfiles.py" "$named" --scores "$work/run.scores" --comembership "$work/run.shares" ||
  die "could not make the scores and shares"
printf 'sample\tphase\thours\n' >"$work/samples.tsv"
for s in T0h T1h T2h T4h T6h T8h T12h T16h T20h T24h; do
  h=${s#T}; h=${h%h}
  printf '%s\t%s\t%s\n' "$s" "$([ "$h" -lt 8 ] && echo early || echo late)" "$h" >>"$work/samples.tsv"
done
# The original levels: every value times 2 plus 5, the genes in another order.
python3 - "$named" "$work/values.txt" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
genes = [l.split("\t") for l in lines[2:] if l and l != "NONE"]
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write("%d\t%s\n%s\n" % (len(genes), lines[0].split("\t")[1], lines[1]))
    for f in reversed(genes):
        out.write("\t".join(f[:2] + ["" if v == "" else "%f" % (2 * float(v) + 5) for v in f[2:]]) + "\n")
PY

ext="$work/extended.html"
expect "--order-samples without a sheet" 2 "--order-samples needs a sample sheet" -- "$named" --order-samples phase
expect "--scores without a name" 2 "option '--scores' needs a value" -- "$named" --scores
expect "a value given twice" 2 "the values file is given more than once" -- "$named" --values a --values=b
printf 'CC1_01\t1\t2.5\n' >"$work/bad.scores"
echo "old page" >"$ext"
expect "malformed scores keep the old page" 1 "scores file '$work/bad.scores', line 1: score '2.5' is not a number from 0 to 1" -- \
  "$named" --scores "$work/bad.scores" -o "$ext"
[ "$(cat "$ext")" = "old page" ] || fail "a refused scores file changed the existing page"
expect "a log of another run" 1 "the run read 23 genes and 10 samples, the result file holds 25000 and 38" -- \
  "$large_txt" --log "$work/temp_log_3_4_8_0.1_0.7_5_2_20_0.7_2.txt" -o "$work/never.html"
[ ! -e "$work/never.html" ] || fail "a refused log left a page behind"
expect "extended page written" 0 "" -- "$named" -o "$ext" --scores "$work/run.scores" --comembership "$work/run.shares" \
  --samples "$work/samples.tsv" --order-samples phase --values "$work/values.txt" --gene-lists "$work/lists"
check_page "$ext"
figures() { count "//*[local-name()=\"svg\"][@class=\"$1\"]" "$ext"; }
shape="overview $(figures overview), tracking $(figures tracking), heatmap $(figures heatmap), profile $(figures profile), levels $(figures levels), comembership $(figures comembership), bars $(count '//*[local-name()="g"][@class="bars"]' "$ext")"
[ "$shape" = "overview 1, tracking 1, heatmap 2, profile 2, levels 2, comembership 2, bars 3" ] &&
  pass "extended page: every new part drawn ($shape)" || fail "extended page figures: $shape"
grep -q 'Cluster 2 was not found.' "$ext" && grep -q 'spent 15 of the run.s 20 values of k (75%' "$ext" &&
  pass "extended page says what the search that found nothing cost" || fail "extended page: no plain words for cluster 2"
scored=$(count '//*[local-name()="table"][@class="members"]//*[local-name()="th"][.="Score"]' "$ext")
[ "$scored" = "2" ] && pass "member lists show the scores" || fail "member lists with a Score column: $scored"
rows=$(count '//*[local-name()="table"][@class="tracking"]/*[local-name()="tbody"]/*[local-name()="tr"]' "$ext")
[ "$rows" = "3" ] && grep -qF '<td>5–6</td><td>5</td><td>12</td>' "$ext" &&
  pass "tracking table: one row per search, cluster 1 held over k 5-6 and taken at k 5" || fail "tracking table ($rows rows)"
grep -q 'the samples are ordered by <strong>phase</strong>' "$ext" && pass "samples ordered by a sheet column" ||
  fail "the page does not say the samples are ordered by phase"
lists=$(cd "$work/lists" 2>/dev/null && for f in *; do printf '%s:%s ' "$f" "$(wc -l <"$f")"; done)
[ "$lists" = "cluster_1.txt:12 cluster_3.txt:5 universe.txt:23 " ] && pass "gene lists: $lists" || fail "gene lists: $lists"

# ---- Screenshots ----------------------------------------------------------------

# png_check PNG: prints "WIDTHxHEIGHT COLOURS INKED%"; fails on a blank image.
png_check() {
  python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit("not a PNG")
pos, idat, ihdr = 8, b"", None
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        ihdr = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
width, height, depth, ctype, _, _, interlace = ihdr
channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(ctype)
if depth != 8 or channels is None or interlace:
    sys.exit("unsupported PNG layout %r" % (ihdr,))
raw = zlib.decompress(idat)
stride = width * channels
prev = bytearray(stride)
colours, inked = set(), 0
for y in range(height):
    start = y * (stride + 1)
    kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
    if kind == 1:
        for i in range(channels, stride):
            line[i] = (line[i] + line[i - channels]) & 255
    elif kind == 2:
        line = bytearray((a + b) & 255 for a, b in zip(line, prev))
    elif kind == 3:
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
    elif kind == 4:
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    for x in range(0, stride, channels):
        pixel = bytes(line[x:x + min(channels, 3)])
        colours.add(pixel)
        if pixel != b"\xff" * len(pixel):
            inked += 1
    prev = line
share = 100.0 * inked / (width * height)
print("%dx%d %d %.1f" % (width, height, len(colours), share))
if len(colours) < 16 or share < 2.0:
    sys.exit("the screenshot looks blank: %d colours, %.1f%% not white" % (len(colours), share))
PY
}

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)

# shoot PAGE PNG
shoot() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  timeout 180 "$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" "${sandbox[@]}" --hide-scrollbars \
    --window-size=1000,1200 --screenshot="$2" "file://$1" >"$work/chromium.log" 2>&1
  local status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$2" ]; then
    fail "Chromium did not render $(basename "$1") (status $status): $(tail -3 "$work/chromium.log")"
    return
  fi
  local verdict
  if verdict=$(png_check "$2" 2>&1); then
    pass "$(basename "$1") renders: $verdict (size, colours, % not white)"
  else
    fail "$(basename "$1") screenshot: $verdict"
  fi
}

if [ -z "$no_browser" ]; then
  shoot "$small" "$work/small.png"
  shoot "$large" "$work/large.png"
  shoot "$ext" "$work/extended.png"
fi

if [ -n "${QORVEX_KEEP:-}" ]; then
  mkdir -p "$QORVEX_KEEP" && cp "$small" "$large" "$ext" "$work"/*.png "$QORVEX_KEEP"/
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
[ -z "$no_browser" ] || skip "the pages were checked but not rendered: $no_browser"
exit 0
