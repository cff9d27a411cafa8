#!/usr/bin/env bash
# Builds the minimal static OpenCV that the self-contained wheel links, once,
# and prints the directory it is installed in (the one line on stdout; the
# build's own output goes to stderr).
#
# The source is the one the package index serves in the headless OpenCV
# source distribution. Only what the modules call is built: core, imgproc and
# imgcodecs, with OpenCV's own copies of zlib, libpng and libtiff, as
# position-independent static libraries, so they can be linked into the
# extension modules. Of the code that OpenCV compiles once per instruction
# set and picks at run time, only the AVX2 variant of the conversions the
# modules call (cvtColor's colour_rgb, convertTo's and convertScaleAbs's
# convert_scale) is kept beside the SSE3 baseline: the SSE4.1, SSE4.2, AVX,
# FP16 and AVX-512 copies of every such file would roughly double the build,
# and the AVX2 copies of the filters, colour spaces and statistics that
# nothing here calls were a tenth of its files. No tracing.
#
# The result is kept outside the checkout, under
#   ${LARKSPUR_CACHE:-~/.cache/larkspur-tof}/opencv-<version>-<options hash>
# and a rerun with the same version and options builds nothing. The
# directory appears only when the build has finished, so an interrupted
# build is started afresh.
#
# Usage: tools/static_opencv.sh      (JOBS=N to set the parallel jobs, 2 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

# The headless OpenCV release on the package index; it carries OpenCV 4.10.0.
opencv_release=4.10.0.84
cache="${LARKSPUR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/larkspur-tof}"
jobs="${JOBS:-2}"

options=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_INSTALL_LIBDIR=lib
  # OpenCV 4.10's third-party projects ask for CMake versions that CMake 4 no
  # longer emulates.
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_LIST=core,imgproc,imgcodecs
  -DCPU_BASELINE=SSE3 -DCPU_DISPATCH=AVX2
  -DCV_TRACE=OFF
  # Image formats: PNG and TIFF from OpenCV's own sources, nothing else.
  -DBUILD_ZLIB=ON -DBUILD_PNG=ON -DBUILD_TIFF=ON
  -DWITH_PNG=ON -DWITH_TIFF=ON
  -DWITH_JPEG=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF
  -DWITH_AVIF=OFF -DWITH_SPNG=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF -DWITH_IMGCODEC_HDR=OFF
  -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF -DWITH_IMGCODEC_GIF=OFF
  -DWITH_QUIRC=OFF -DWITH_FLATBUFFERS=OFF -DWITH_OPENCL_SVM=OFF
  # No accelerators or frameworks that would be downloaded or linked from
  # the system.
  -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_CUDA=OFF -DWITH_VA=OFF -DWITH_VA_INTEL=OFF
  -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_PROTOBUF=OFF
  -DWITH_ADE=OFF -DWITH_OPENVX=OFF -DWITH_CAROTENE=OFF -DWITH_KLEIDICV=OFF -DWITH_VULKAN=OFF
  -DWITH_GTK=OFF -DWITH_QT=OFF -DWITH_OPENGL=OFF -DWITH_WAYLAND=OFF
  -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_V4L=OFF -DWITH_1394=OFF -DWITH_OBSENSOR=OFF
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DBUILD_DOCS=OFF
  -DOPENCV_GENERATE_PKGCONFIG=OFF
)

# The dispatched files whose AVX2 variant is built; the others' is dropped
# from OpenCV's lists before it is configured.
avx2_files=(convert_scale color_rgb)

options_hash=$(printf '%s\n' "$opencv_release" "${options[@]}" "avx2: ${avx2_files[*]}" | sha256sum | cut -c1-12)
prefix="$cache/opencv-$opencv_release-$options_hash"
if [ -f "$prefix/lib/cmake/opencv4/OpenCVConfig.cmake" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "static OpenCV: $*" >&2; }
mkdir -p "$cache/sources"
sdist="$cache/sources/opencv-python-headless-$opencv_release.tar.gz"
if [ ! -f "$sdist" ]; then
  # pip reads the source distribution's metadata before it keeps it, which
  # runs its setup script: a venv of its own holds what that script needs.
  log "fetching the OpenCV source (opencv-python-headless $opencv_release)"
  fetch_venv="$cache/fetch-venv"
  [ -x "$fetch_venv/bin/pip" ] || python3 -m venv "$fetch_venv"
  PIP_ROOT_USER_ACTION=ignore "$fetch_venv/bin/pip" install --quiet --disable-pip-version-check \
    'scikit-build<0.18' 'setuptools==59.2.0' 'numpy==2.0.2' >&2
  download=$(mktemp -d "$cache/sources/download.XXXXXX")
  PIP_ROOT_USER_ACTION=ignore "$fetch_venv/bin/pip" download --quiet --disable-pip-version-check \
    --no-build-isolation --no-deps --no-binary :all: -d "$download" \
    "opencv-python-headless==$opencv_release" >&2
  mv "$download"/opencv*python*headless*"$opencv_release".tar.gz "$sdist"
  rm -rf "$download"
fi

work="$cache/build-opencv-$opencv_release-$options_hash"
rm -rf "$work" "$prefix.partial"
mkdir -p "$work"
log "unpacking OpenCV's sources"
# Only OpenCV itself: the source distribution also carries the contributed
# modules and the Python packaging.
tar -xzf "$sdist" -C "$work" --wildcards '*/opencv/*' >&2
source_dir=$(find "$work" -mindepth 2 -maxdepth 2 -type d -name opencv | head -n 1)
kept=$(IFS='|'; echo "${avx2_files[*]}")
for list in "$source_dir"/modules/{core,imgproc}/CMakeLists.txt; do
  sed -E -i "/^ocv_add_dispatched_file\(($kept) /! s/^(ocv_add_dispatched_file\(.*) AVX2( |\))/\1\2/" "$list"
done

log "building in $work with $jobs jobs"
start=$SECONDS
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix.partial" "${options[@]}" >&2
cmake --build "$work/build" --parallel "$jobs" >&2
cmake --install "$work/build" >&2

# OpenCV installs its copies of zlib and libtiff as libraries only; their
# headers are kept beside them, so that code of the project which uses
# zlib or libtiff directly can link the same copies in a static build.
for library in zlib libtiff; do
  headers="$prefix.partial/include/opencv-3rdparty/$library"
  mkdir -p "$headers"
  cp "$source_dir/3rdparty/$library"/*.h "$headers/"
  find "$work/build/3rdparty/$library" -maxdepth 1 -name '*.h' -exec cp {} "$headers/" \;
done

mv "$prefix.partial" "$prefix"
rm -rf "$work"
log "built in $((SECONDS - start))s"
echo "$prefix"
