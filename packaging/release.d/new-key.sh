# Sourced by packaging/release: --new-key FILE.
[ ! -e "$key" ] && [ ! -L "$key" ] || die "$key exists already; a release key is never overwritten"
inside_repository "$key" && die "$key is inside the repository; keep the release key elsewhere"
(umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
chmod 600 -- "$key"
public=$(public_key_of "$key")
echo "public key $public"
echo "Build with: -DORVEK_UPDATE_PUBLIC_KEY=$public"
echo "Keep $key secret and backed up: whoever holds it can publish updates that installations accept." >&2
exit 0
