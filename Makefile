# Top-level entry points. `make test` and `make demo` install what they need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# What building and running the agent needs; the tests add the kernel
# module's build and boot (headers, qemu, busybox) on top. Packages are
# installed without their recommended ones (tools/apt-install.sh): whatever a
# step needs is named here. Both TLS libraries (CWMP_TLS=openssl, the default,
# and mbedtls) come with the build packages; the openssl command makes the
# certificates of the demo and the tests (tools/make-test-certs.sh).
APT_PACKAGES = cmake ninja-build g++ pkg-config libmxml-dev libgtest-dev python3 libssl-dev libmbedtls-dev openssl curl
APT_TEST_PACKAGES = linux-headers-amd64 qemu-system-x86 busybox-static cpio gcc libc6-dev gcc-12-multilib make kmod apache2 curl wget coturn man-db groff debhelper dh-dkms dkms dpkg-dev lintian mmdebstrap
# The aarch64 cross build (`make cross`, tests/cross/): Debian's cross compiler
# with the arm64 libraries (OpenSSL for the default CWMP_TLS), and
# qemu-aarch64 to run the result. They conflict with the gcc-multilib
# metapackage, so the kernel module's 32-bit test program is built with
# gcc-12-multilib instead.
APT_CROSS_PACKAGES = gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libc6-dev:arm64 libmxml-dev:arm64 libssl-dev:arm64
# (qemu-user-static, when present, serves as well and is not replaced.)
APT_QEMU_USER = qemu-user

.PHONY: all deps test-deps build test test-mbedtls build-tls-off demo fleet sanitize sanitize-build tsan check-packages install install-devsim release deb cross clean

all: build

deps:
	@./tools/install-deps.sh $(APT_PACKAGES)

test-deps:
	@./tools/install-deps.sh $(APT_PACKAGES) $(APT_TEST_PACKAGES)
	@./tools/install-cross-deps.sh --required arm64 $(APT_CROSS_PACKAGES)
	@command -v qemu-aarch64 >/dev/null || command -v qemu-aarch64-static >/dev/null || \
	  ./tools/install-deps.sh $(APT_QEMU_USER)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: test-deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Mbed TLS variant (CWMP_TLS=mbedtls, what OpenWrt gateways mostly use) in
# build-mbedtls/: only what the TLS tests need is built (the agent, the
# simulated gateway, cwmpctl, the fleet tool and the unit tests holding the
# TLS ones), then
# every test whose name holds "tls" or "Tls" runs, the unit and the
# end-to-end ones. Finding none is an error, so a renamed test cannot make
# this pass by running nothing; a TLS test whose program is not in
# MBEDTLS_TARGETS shows up as a failing <program>_NOT_BUILT entry.
MBEDTLS_TARGETS = cwmpd devsim cwmpctl cwmpd-fleet wire_tests
test-mbedtls: test-deps
	cmake -S . -B build-mbedtls -G Ninja -DCWMP_TLS=mbedtls $(CMAKE_FLAGS)
	cmake --build build-mbedtls -j $(JOBS) --target $(MBEDTLS_TARGETS)
	cd build-mbedtls && ctest --output-on-failure -j $(JOBS) -R '[Tt]ls' --no-tests=error

# The agent without TLS (CWMP_TLS=off) in build-tls-off/, so that variant
# keeps compiling; cwmpd only, no tests.
build-tls-off: deps
	cmake -S . -B build-tls-off -G Ninja -DCWMP_TLS=off -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-tls-off -j $(JOBS) --target cwmpd

# What the demo runs, not the tests and benchmarks. MODEL=tr181 runs it on
# the TR-181 (Device) sample model instead of the TR-098 one.
DEMO_TARGETS = cwmpd devsim cwmpctl
MODEL ?= tr098
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	./tools/demo.sh $(BUILD) $(MODEL)

# The ASan+UBSan build runs the unit and end-to-end tests (the kernel boot,
# the cross build and the package tests build nothing instrumented and stay
# out of it).
sanitize-build: test-deps
	cmake -S . -B build-asan -G Ninja -DCWMP_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

sanitize: sanitize-build
	cd build-asan && ctest --output-on-failure -j $(JOBS)

tsan: test-deps
	cmake -S . -B build-tsan -G Ninja -DCWMP_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

# Whether every package of `make demo` and `make test` can be installed
# together on a new Debian 12 machine, step after step as these targets
# install them (tools/check-package-set.sh; `make test` runs it as a test).
check-packages:
	@./tools/install-deps.sh mmdebstrap
	sh tools/check-package-set.sh $(CURDIR) $(BUILD)/apt-resolution

# DESTDIR stages the tree (packaging); PREFIX is where it will live.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The simulated gateway as an example device library, into lib/cwmpd/ where
# the installed sample param.xml names it. Never part of `make install`.
# A fleet of simulated gateways from the build tree against the ACS at
# $(ACS): make fleet ACS=http://acs.example.net:7547/ COUNT=100 FLEET_ARGS='--rate 0'
COUNT ?= 10
fleet: build
	@test -n "$(ACS)" || { echo "make fleet: give the ACS URL, e.g. make fleet ACS=http://acs.example.net:7547/ COUNT=100" >&2; exit 2; }
	$(BUILD)/tools/cwmpd-fleet --cwmpd $(BUILD)/cwmpd --devlib $(BUILD)/devsim/libdevsim.so \
	  --models-dir examples --acs "$(ACS)" --count $(COUNT) $(FLEET_ARGS)

install-devsim: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --component devsim

# Size-optimised build of what a gateway ships (-Os, section garbage
# collection, LTO; no tests), in build-release/. bench/sizes.sh compares it
# with the default build.
RELEASE_TARGETS = cwmpd cwmpctl zorbctl torvo torvo-dump devsim
release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCWMP_RELEASE_SIZE=ON \
	  -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS) --target $(RELEASE_TARGETS)

# The aarch64 cross build and its checks (tests/cross/cross_build.sh) into
# build-aarch64/, alone (`make test` runs the same script as a test).
cross:
	@./tools/install-cross-deps.sh arm64 $(APT_CROSS_PACKAGES)
	@command -v qemu-aarch64 >/dev/null || command -v qemu-aarch64-static >/dev/null || \
	  ./tools/install-cross-deps.sh arm64 $(APT_QEMU_USER)
	sh tests/cross/cross_build.sh $(CURDIR) $(CURDIR)/build-aarch64

# Debian packages (debian/): cwmpd, cwmpd-dev and zorbdev-dkms, built from a
# copy of the tree and checked with lintian; the .deb files land in build-deb/.
DEB_PACKAGES = cmake ninja-build pkg-config libmxml-dev libssl-dev debhelper dh-dkms dkms dpkg-dev lintian
deb:
	@./tools/install-deps.sh $(DEB_PACKAGES)
	./tools/build-deb.sh build-deb

clean:
	rm -rf $(BUILD) build-asan build-tsan build-release build-deb build-aarch64 build-aarch64.*.log \
	  build-mbedtls build-tls-off

# libFuzzer runs of the network parsers (reply/cookies, 401 challenge,
# envelopes) under ASan/UBSan, built with clang in build-fuzz/. Each target
# runs for FUZZ_SECONDS; new inputs collect in build-fuzz/corpus/, crashes in
# build-fuzz/. Not part of `make test`.
FUZZ_SECONDS ?= 120
FUZZ_TARGETS = http_header challenge soap http_frame mq_command conn_req stun_response udp_request param_xml attri_conf dl_conf task_file agent_conf stun_conf udp_cr_state
.PHONY: fuzz
fuzz:
	@./tools/install-deps.sh clang libclang-rt-dev cmake ninja-build pkg-config libmxml-dev libgtest-dev
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCWMP_FUZZ=ON -DCWMP_SANITIZE=address \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; \
	  if ./build-fuzz/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=35839 \
	    -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$t tests/fuzz/corpus/$$t > build-fuzz/fuzz_$$t.log 2>&1; \
	  then grep -E '^Done' build-fuzz/fuzz_$$t.log; \
	  else tail -40 build-fuzz/fuzz_$$t.log; exit 1; fi; \
	done
