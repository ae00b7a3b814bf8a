/* A library named as OpenSSL's libssl that is something else, as a broken installation may have. */
int orvek_not_openssl(void) { return 0; }
