# Sourced by packaging/release: --refresh-feed.
check_key_file "$key"
[ -n "$output" ] && [ -d "$output/linux" ] || die "--refresh-feed needs --output with the release's folder (DIR/linux/…)"
output=$(realpath -- "$output")
for file in "$key" "$repo_key"; do
  [ -n "$file" ] || continue
  case $(realpath -m -- "$file")/ in "$output"/*) die "the key $file is inside the output $output, which is published; keep it elsewhere" ;; esac
done
refreshed=0
for feed in "$output"/linux/*/feed.json; do
  [ -f "$feed" ] || continue
  name=$(feed_field "$feed" architecture)
  [ -n "$name" ] || name=$(basename -- "$(dirname -- "$feed")")
  feed_version=$(feed_field "$feed" version) address=$(feed_field "$feed" url)
  size=$(feed_field "$feed" size) sha=$(feed_field "$feed" sha256)
  archive=$(dirname -- "$feed")/${address##*/}
  # Only a statement about the very archive that is published is signed again.
  [ -f "$archive" ] && [ "$(stat -c %s -- "$archive")" = "$size" ] &&
    [ "$(sha256sum -- "$archive" | cut -d' ' -f1)" = "$sha" ] ||
    die "$feed names ${address##*/} of $size bytes and SHA-256 $sha, which is not the archive beside it; nothing was signed"
  # Each delta again from its own header, if it is still the file the feed signed.
  : > "$feed.deltas"
  while read -r entry; do
    delta_url=$(sed -n 's/.*"url": "\([^"]*\)".*/\1/p' <<<"$entry")
    delta=$(dirname -- "$feed")/${delta_url##*/}
    [ -f "$delta" ] && [ "$(stat -c %s -- "$delta")" = "$(sed -n 's/.*"size": \([0-9]*\).*/\1/p' <<<"$entry")" ] &&
      [ "$(sha256sum -- "$delta" | cut -d' ' -f1)" = "$(sed -n 's/.*"sha256": "\([0-9a-f]*\)".*/\1/p' <<<"$entry")" ] ||
      die "$feed names the delta ${delta_url##*/}, which is not the file beside it; nothing was signed"
    delta_line "$delta" "$delta_url" >> "$feed.deltas"
  done < <(sed -n '2,$p' "$feed" | grep '"from": ' || true)
  write_feed "$feed.new" "$key" "$feed_version" "$address" "$size" "$sha" "$name" "$feed.deltas"
  rm -f -- "$feed.deltas"
  chmod 0644 -- "$feed.new"
  mv -f -- "$feed.new" "$feed"
  say "signed $feed again, for $feed_version, until $(feed_field "$feed" expires)"
  refreshed=$((refreshed + 1))
done
[ "$refreshed" -gt 0 ] || die "no feed below $output/linux/"
if [ -n "$repo_key" ]; then
  [ -d "$output/apt" ] || die "--repo-key given, but there is no APT repository at $output/apt"
  "$repository_tool" --valid-for "$valid_for" refresh "$repo_key" "$output/apt" >/dev/null
  say "signed the APT repository in $output/apt again"
fi
write_sums "$output" "$key"
exit 0
