#!/usr/bin/env bash
# Builds the OCI image sealkeep:<version> from the project's Debian package,
# without a container daemon (scripts/image.py writes the layer, the config
# and the manifests itself).
#
#   scripts/image.sh [--deb FILE] [--out DIR]
#   scripts/image.sh --test    run the image's tests (tests/image/): two builds
#                              give the same digest, the layout, the file
#                              system, and that file system run as the image's
#                              user against a real OpenBao server; installs
#                              umoci (which unpacks the image there) if missing
#
#   --deb FILE   the package to take the program from; default
#                build-package/sealkeep_<version>_<arch>.deb, built with
#                `scripts/package.sh --check` when it is not there
#   --out DIR    where the image goes; default build-image/. It gets
#                  oci/                          the OCI image layout
#                  sealkeep-<version>.oci.tar    the same as one archive, which
#                                                `docker load`, `podman load`
#                                                and skopeo's oci-archive: read
#                  image.json                    digests, sizes, package versions
#
# The version is the project's (project(... VERSION) in CMakeLists.txt) and
# must be the package's. The libraries come from Debian's packages, fetched
# with `apt-get download` into build-image/debs/ (kept between builds). Time
# stamps are the last commit's (or SOURCE_DATE_EPOCH): the same package and
# the same Debian packages give the same image digest.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

deb=
out=$repo/build-image
while (($#)); do
  case "$1" in
    --test)
      if ! command -v umoci >/dev/null; then
        [ "$(id -u)" -eq 0 ] || { echo "image.sh: umoci is missing: apt-get install umoci" >&2; exit 1; }
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends umoci >/dev/null
      fi
      exec node --test tests/image/ ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "image.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

for tool in dpkg-deb dpkg-architecture apt-get readelf python3; do
  command -v "$tool" >/dev/null || { echo "image.sh: $tool is missing (dpkg-dev, apt, binutils, python3)" >&2; exit 1; }
done

version=$(sed -n 's/^project(sealkeep VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "image.sh: no project version in CMakeLists.txt" >&2; exit 1; }
if [ -z "$deb" ]; then
  deb=$repo/build-package/sealkeep_${version}_$(dpkg --print-architecture).deb
  if [ ! -f "$deb" ]; then
    echo "image.sh: no $deb yet: scripts/package.sh --check builds it"
    bash scripts/package.sh --check
  fi
fi
[ -f "$deb" ] || { echo "image.sh: no package at $deb" >&2; exit 1; }

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
started=$SECONDS
python3 scripts/image.py --deb "$deb" --version "$version" --epoch "$epoch" \
  --cache "$repo/build-image/debs" --out "$out" >/dev/null
python3 - "$out/image.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
print(f"image: {s['name']} {s['manifest']}")
print(f"  layer {s['layerSize']} bytes ({s['unpackedSize']} unpacked), {s['certificates']} CA certificates")
print('  from ' + ', '.join(f'{n} {v}' for n, v in s['packages'].items()))
print(f"  {s['archive']}\n  {s['layout']}")
EOF
echo "  built in $((SECONDS - started)) s"
