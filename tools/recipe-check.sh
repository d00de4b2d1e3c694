#!/usr/bin/env bash
# Runs the README's GNU parallel recipes for sharding a batch over many
# machines ("Many machines: shards"), with this machine standing in for
# every host, and checks that what they leave is what one unsharded batch
# writes: the same model bytes and the same report.csv but for the seconds
# (the comparison the sharding unit test makes), and the same index.html.
#
# 1. Shared folder: the README's command with `--sshlogin :` (GNU parallel's
#    name for this machine) for the host list, once one shard after the
#    other as written (--jobs 1) and once with all three at the same time
#    into the one folder, as three hosts would run them.
# 2. No shared folder (--basefile, --return, then --nonall rm): these need
#    ssh and rsync. parallel copies nothing for `:`, so the hosts are given
#    as `--sshlogin "$work/fake-ssh alpha"`: a stand-in for ssh that runs
#    the command here, in a home folder of its own per host. parallel then
#    really copies the library out and each shard's folder back with rsync
#    through it; what isn't tested is the network and a real sshd. Without
#    rsync this part says SKIPPED.
#
#   tools/recipe-check.sh     (needs: apt-get install parallel rsync)
#   KEEP_WORK=1 tools/recipe-check.sh    keeps the scratch folder to look at
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v parallel >/dev/null 2>&1; then
  echo "SKIPPED: README's GNU parallel recipes: parallel not found (apt-get install parallel)"
  exit 0
fi

cmake --preset release >/dev/null
cmake --build --preset release --target netmodel make_waveforms
export PATH="$PWD/build/release/bin:$PATH"

fail() {
  echo "recipe-check: $*" >&2
  exit 1
}

work="$(mktemp -d)"
[ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
# parallel keeps its state (and the note asking for a citation) under $HOME.
export HOME="$work/home"
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"

# A library of two folders of the example waveforms: 16 files, so three
# shards get 6, 5 and 5.
mkdir -p "$work/waveforms/keys" "$work/waveforms/pads"
build/release/make_waveforms "$work/waveforms/keys"
build/release/make_waveforms "$work/waveforms/pads"
seed=1765600000
epochs=20

netmodel batch "$work/waveforms" -o "$work/unsharded" --seed $seed --epochs $epochs >"$work/unsharded.log"


# The files of a batch folder that must not depend on how it was split:
# every model, report.csv without its seconds column, index.html.
digest() {
  local folder=$1
  (cd "$folder" && find . -name '*.net' -type f | LC_ALL=C sort | xargs sha256sum)
  cut -d, -f1-8,10 "$folder/report.csv" | sha256sum
  sha256sum <"$folder/index.html"
}

expect_unsharded() {
  local what=$1 folder=$2
  local models
  models=$(find "$folder" -name '*.net' -type f | wc -l)
  [ "$models" -eq 16 ] || fail "$what: $models models, expected 16"
  if ! diff <(digest "$work/unsharded") <(digest "$folder") >"$work/diff.txt"; then
    cat "$work/diff.txt" >&2
    fail "$what: not the unsharded run's models and report"
  fi
  echo "PASS  $what: 16 models, report.csv and index.html as one unsharded run"
}

# 1. The shared-folder recipe, as the README has it but for the hosts, the
# folder and the epochs.
shared="$work/shared"
mkdir -p "$shared"
cp -R "$work/waveforms" "$shared/"
parallel --sshlogin : --jobs 1 \
  "netmodel batch $shared/waveforms -o $shared/models --seed $seed --epochs $epochs --shard {}/3" ::: 1 2 3 \
  >"$work/recipe1.log" 2>&1 || fail "the shared-folder recipe failed: $(cat "$work/recipe1.log")"
grep -q "6 WAV files in shard 1/3 (of 16)" "$work/recipe1.log" || fail "shard 1/3 did not say 6 of 16: $(cat "$work/recipe1.log")"
netmodel report "$shared/models" >>"$work/recipe1.log"
expect_unsharded "shared folder, shards one after another" "$shared/models"

# Three shards writing into the one folder at once.
rm -rf "$shared/models"
parallel --sshlogin : --jobs 3 \
  "netmodel batch $shared/waveforms -o $shared/models --seed $seed --epochs $epochs --shard {}/3" ::: 1 2 3 \
  >"$work/recipe1-together.log" 2>&1 || fail "three shards at once failed: $(cat "$work/recipe1-together.log")"
netmodel report "$shared/models" >>"$work/recipe1-together.log"
expect_unsharded "shared folder, three shards at once" "$shared/models"

# 2. The recipe without a shared folder, through the ssh stand-in.
if ! command -v rsync >/dev/null 2>&1; then
  echo "SKIPPED: README's --basefile/--return recipe: rsync not found (apt-get install rsync)"
  exit 0
fi
# ssh [options] HOST COMMAND...: the options are ssh's (parallel passes a
# few), the command runs through sh in the host's own home folder, as sshd
# runs it through the login shell there. sshd also sets SHELL, and
# parallel's wrapper on the far side runs the command with $SHELL: without
# it (a CI runner's environment may have none) every job silently does
# nothing.
cat >"$work/fake-ssh" <<EOF
#!/bin/sh
while [ \$# -gt 0 ]; do
  case "\$1" in
    -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=\$1
shift
[ "\$1" != "--" ] || shift
mkdir -p "$work/hosts/\$host"
cd "$work/hosts/\$host" && HOME="$work/hosts/\$host" SHELL=/bin/sh exec sh -c "\$*"
EOF
chmod +x "$work/fake-ssh"

local_dir="$work/local"
mkdir -p "$local_dir"
cp -R "$work/waveforms" "$local_dir/"
hosts="$work/fake-ssh alpha,$work/fake-ssh beta"
cd "$local_dir"
{
  parallel --sshlogin "$hosts" --jobs 1 --basefile waveforms --return models-{} \
    netmodel batch waveforms -o models-{} --seed $seed --epochs $epochs --shard {}/2 ::: 1 2 &&
  parallel --sshlogin "$hosts" --nonall rm -rf waveforms 'models-*' &&
  mkdir -p models && cp -R models-1/. models-2/. models/ &&
  netmodel report models
} >"$work/recipe2.log" 2>&1 || fail "the --basefile/--return recipe failed: $(cat "$work/recipe2.log")"
[ "$(grep -c "^8 WAV files in shard [12]/2 (of 16)" "$work/recipe2.log")" -eq 2 ] ||
  fail "not two shards of 8 files: $(cat "$work/recipe2.log")"
[ -d "$work/hosts/alpha" ] && [ -d "$work/hosts/beta" ] ||
  fail "the --basefile/--return recipe did not use both hosts: $(cat "$work/recipe2.log")"
# The copies are gone from the hosts (--cleanup would leave the folders: it
# removes with rm -f).
left=$(find "$work/hosts" -mindepth 2 | head -5)
[ -z "$left" ] || fail "the hosts still hold: $left"
expect_unsharded "no shared folder, --basefile and --return over two hosts" "$local_dir/models"
