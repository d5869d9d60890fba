/* Makes the publisher key pair of a build that was given no public key: writes
   <dir>/publisher.pub (hex) and <dir>/publisher.key (the libsodium secret key, hex,
   readable by the owner only). Run once at configure time. */
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int write_hex(const char* path, const unsigned char* bytes, size_t n, mode_t mode) {
  char hex[2 * crypto_sign_SECRETKEYBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, n);
  FILE* f = fopen(path, "w");
  if (!f) return 1;
  chmod(path, mode);
  int bad = fprintf(f, "%s\n", hex) < 0;
  bad |= fclose(f) != 0;
  return bad;
}

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  char path[4096];
  snprintf(path, sizeof path, "%s/publisher.key", argv[1]);
  if (write_hex(path, sk, sizeof sk, 0600)) return 1;
  snprintf(path, sizeof path, "%s/publisher.pub", argv[1]);
  if (write_hex(path, pk, sizeof pk, 0644)) return 1;
  return 0;
}
