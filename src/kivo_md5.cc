// MD5 objects, one-shot digests and file digests.
#include "kivo_md5.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "kivo_internal.h"
#include "kivo_md5_core.h"
#include "kivo_mem.h"
#include "kivo_str.h"
#include "kivo_handle.h"

struct kivo_md5 {
  kivo_handle_header_t header;
  kivo::internal::Md5Context ctx;
  bool finished;
};

namespace ki = kivo::internal;

namespace {

constexpr uint32_t kDigestTextSize = KIVO_MD5_DIGEST_LENGTH * 2 + 1;

// Digest text, most significant nibble first; `str` holds 33 bytes.
void digest_to_text(const uint8_t *digest, char *str) {
  kivo_str_to_hex(digest, KIVO_MD5_DIGEST_LENGTH, str, kDigestTextSize);
}

// Finishing twice yields the same digest: the object keeps it.
const uint8_t *finish(kivo_md5_t *md5) {
  if (!md5->finished) {
    kivo::internal::md5_finish(&md5->ctx);
    md5->finished = true;
  }
  return md5->ctx.digest;
}

// Closes the stream on every way out of kivo_md5_file.
struct FileCloser {
  FILE *fp;
  ~FileCloser() {
    if (fp != nullptr) fclose(fp);
  }
};

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_MD5, kivo_md5_destroy);

bool kivo_md5_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_md5_uninit(void) {}

kivo_md5_t *kivo_md5_create(void) {
  kivo_md5_t *md5 = ki::handle_new<kivo_md5_t>(KIVO_HANDLE_TYPE_MD5);
  if (md5 == nullptr) return nullptr;
  kivo::internal::md5_start(&md5->ctx);
  return md5;
}

void kivo_md5_destroy(kivo_md5_t *md5) { ki::handle_delete(md5); }

int kivo_md5_update(kivo_md5_t *md5, const void *data, uint32_t len) {
  RVON(md5, KIVO_ERRLN);
  if (len == 0) return 0;
  RVON(data, KIVO_ERRLN);
  // Data after the digest was taken would be silently lost.
  RVOT(md5->finished, KIVO_ERRLN);
  kivo::internal::md5_add(&md5->ctx, data, len);
  return 0;
}

int kivo_md5_final(kivo_md5_t *md5, uint8_t *digest) {
  RVON(md5, KIVO_ERRLN);
  RVON(digest, KIVO_ERRLN);
  memcpy(digest, finish(md5), KIVO_MD5_DIGEST_LENGTH);
  return 0;
}

int kivo_md5_final_str(kivo_md5_t *md5, char *str, uint32_t str_len) {
  RVON(md5, KIVO_ERRLN);
  RVON(str, -1);
  RVOF(str_len >= kDigestTextSize, -2);
  digest_to_text(finish(md5), str);
  return 0;
}

int kivo_md5_str(const void *data, uint32_t len, char *str, uint32_t str_len) {
  RVON(str, -1);
  RVOF(str_len >= kDigestTextSize, -2);
  RVOT(data == NULL && len != 0, KIVO_ERRLN);
  kivo::internal::Md5Context ctx;
  kivo::internal::md5_start(&ctx);
  kivo::internal::md5_add(&ctx, data, len);
  kivo::internal::md5_finish(&ctx);
  digest_to_text(ctx.digest, str);
  return 0;
}

int kivo_md5_file(const char *path, char *md5_str, uint32_t md5_str_size) {
  RVOF(md5_str_size > KIVO_MD5_DIGEST_LENGTH * 2, -2);
  RVON(md5_str, -2);
  RVON(path, KIVO_ERRLN);
  FILE *fp = fopen(path, "rb");
  RVON(fp, KIVO_ERRLN);
  FileCloser closer{fp};
  kivo::internal::Md5Context ctx;
  kivo::internal::md5_start(&ctx);
  uint8_t chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) kivo::internal::md5_add(&ctx, chunk, n);
  // A read error ends the loop like the end of the file: tell them apart.
  if (ferror(fp)) {
    KIVO_ERROR("read %s failed, error = %d (%s)", path, errno, strerror(errno));
    return KIVO_ERRLN;
  }
  kivo::internal::md5_finish(&ctx);
  digest_to_text(ctx.digest, md5_str);
  KIVO_TRACE("%s len %" PRIu64 " md5 %s", path, ctx.count, md5_str);
  return 0;
}
