#!/bin/sh
# Installs the named Debian packages with apt: exactly what is named plus its
# dependencies, never recommended packages (one of them, gcc-multilib, which
# libc6-dev-i386 recommends, conflicts with the cross compilers). Whatever the
# build or a test needs is named in the Makefile's lists. Every install step
# of the project goes through here.
#
#   apt-install.sh [--no-remove] PACKAGE...
#
# With CWMP_APT_SIMULATE=FILE nothing is installed: apt's simulation (-s)
# resolves the packages together with everything that the earlier simulated
# steps (listed in FILE) would have installed, apt's own words go to standard
# error when that fails, and the packages this step would add are appended to
# FILE. tools/check-package-set.sh runs the project's install steps that way
# in a new Debian root.
set -e
# Extra options: --no-remove when asked (a step must not take out what an
# earlier one installed).
extra=""
if [ "$1" = "--no-remove" ]; then
    extra="--no-remove"
    shift
fi
export DEBIAN_FRONTEND=noninteractive
if [ -z "${CWMP_APT_SIMULATE:-}" ]; then
    exec apt-get install --no-install-recommends -y -qq $extra "$@"
fi
touch "$CWMP_APT_SIMULATE"
before=$(sort -u "$CWMP_APT_SIMULATE")
# Packages of the first list (a file) that declare an unversioned Conflicts
# or Breaks with a package of the second, as "A conflicts with B" lines.
conflicts() { # FILE-A FILE-B
    xargs apt-cache show --no-all-versions < "$1" 2>/dev/null | awk -v other="$2" '
        BEGIN { while ((getline l < other) > 0) { sub(/:.*/, "", l); want[l] = 1 } }
        /^Package:/ { pkg = $2 }
        /^(Conflicts|Breaks):/ {
            sub(/^[^:]*: */, "")
            n = split($0, dep, /, */)
            for (i = 1; i <= n; i++) {
                split(dep[i], alt, / *\| */)
                if (alt[1] ~ /\(/) continue  # versioned: mostly old versions, not these
                name = alt[1]; sub(/[ :].*/, "", name)
                if (name in want && !seen[pkg " " name]++) print pkg " conflicts with " name
            }
        }'
}
if ! out=$(apt-get install --no-install-recommends -s -y -qq $extra $before "$@" 2>&1); then
    # Once more without -qq, which keeps apt from giving its reasons.
    apt-get install --no-install-recommends -s -y -q $extra $before "$@" >&2 2>&1 || true
    # apt names only what became uninstallable; name the package of an
    # earlier step that stands in the way (and the one of this step it
    # conflicts with), from both sides' Conflicts and Breaks.
    tmp=$(mktemp -d)
    printf '%s\n' $before > "$tmp/before"
    apt-get install --no-install-recommends -s -y -qq $extra "$@" 2>/dev/null | sed -n 's/^Inst \([^ ]*\) .*/\1/p' > "$tmp/step"
    printf '%s\n' "$@" >> "$tmp/step"
    { conflicts "$tmp/before" "$tmp/step"; conflicts "$tmp/step" "$tmp/before"; } | sort -u |
        sed 's/^/conflict: /' >&2
    rm -rf "$tmp"
    exit 1
fi
printf '%s\n' "$out" | sed -n 's/^Inst \([^ ]*\) .*/\1/p' >> "$CWMP_APT_SIMULATE"
