#!/usr/bin/env bash
# The demo: makes a brightfield and a fluorescence sample slide under demo/slides and converts
# them in every mode into demo/out/<mode>/ with the command-line host (the DICOM sets with a
# demo patient), and ends with the report pages of the DICOM and the SVS batches.
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/demo"
bin="$build/bin"

mkdir -p "$demo/slides"
if [ ! -f "$demo/slides/brightfield.mvx" ]; then
  echo "Making demo/slides/brightfield.mvx (12,000 x 9,000, 40x, 0.25 um/px)"
  "$bin/mvxslide" synth "$demo/slides/brightfield.mvx" --width 12000 --height 9000 \
    --scale 40 --mpp 0.25 --seed 1
fi
if [ ! -f "$demo/slides/fluorescence.mvxf" ]; then
  echo "Making demo/slides/fluorescence.mvxf (8,000 x 6,000, channels DAPI, FITC, TRITC)"
  "$bin/mvxslide" synth "$demo/slides/fluorescence.mvxf" --width 8000 --height 6000 \
    --scale 20 --mpp 0.5 --channels "DAPI:0,0,255;FITC:0,255,0;TRITC:255,0,0" --seed 2
fi
for slide in "$demo"/slides/*; do "$bin/mvxslide" info "$slide"; echo; done

status=0
convert() {  # convert NAME MODE [--fluorescence]
  local name=$1; shift
  local out="$demo/out/$name"
  rm -rf "$out"; mkdir -p "$out"
  echo "== $name: pyravert demo/slides demo/out/$name --mode $*"
  "$bin/pyravert" "$demo/slides" "$out" --mode "$@" || status=1
  echo "   wrote:"
  (cd "$out" && find . -mindepth 1 -maxdepth 2 \( -type f -o -type d \) -printf '     %-40P %10s bytes\n' | sort)
  echo "   log (MVXTIFF.txt):"
  sed 's/^/     /' "$out/MVXTIFF.txt"
  echo
}
convert svs svs --fluorescence
convert tif tif
convert qptiff qptiff
convert fluorescence none --fluorescence
cat > "$demo/attributes.json" <<'JSON'
{"PatientName": "Demo^Patient", "PatientID": "DEMO-0001", "AccessionNumber": "DEMO-A1"}
JSON
convert dicom dicom --fluorescence --dicom-attributes "$demo/attributes.json"

echo "== report: pyravert report demo/slides demo/out/dicom --html demo/out/report-dicom.html"
"$bin/pyravert" report "$demo/slides" "$demo/out/dicom" --html "$demo/out/report-dicom.html" ||
  status=1
echo "   page: $demo/out/report-dicom.html"
echo "== report: pyravert report demo/slides demo/out/svs --html demo/out/report.html"
"$bin/pyravert" report "$demo/slides" "$demo/out/svs" --html "$demo/out/report.html" || status=1
echo "   page: $demo/out/report.html"
exit $status
