# Sourced by packaging/release: --public-key FILE.
check_key_file "$key"
public_key_of "$key"
exit 0
