// Links the static Windows builds of OpenSSL, libsodium, libzip and curl and uses each once, with known
// answers, so that a library built wrongly (a missing algorithm, zlib not wired in, HTTP/2 or TLS left out)
// fails here rather than deep inside the launcher. Prints what it found; exits non-zero on any mismatch.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Every check adds its failure here rather than stopping, so one run reports all the mismatches,
// and main turns the count into the exit code.
int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  // Two hex digits and the terminator that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    // An unsigned char is never sign-extended, so two digits always hold it; the zero padding
    // keeps 0x0a as "0a".
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Reads the digits in pairs, so "d75a" gives the bytes 0xd7 and 0x5a. A single digit left over at
// the end is ignored.
std::vector<unsigned char> unhex(const char* s) {
  std::vector<unsigned char> v;
  for (; s[0] && s[1]; s += 2) {
    unsigned x = 0;
    // The width of 2 stops sscanf from swallowing the rest of the string as one number.
    std::sscanf(s, "%2x", &x);
    v.push_back(static_cast<unsigned char>(x));
  }
  return v;
}

void sha256() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const char msg[] = "abc";
  // The length 3 leaves out the terminating zero, which would change the digest.
  bool done = EVP_Digest(msg, 3, md, &n, EVP_sha256(), nullptr) == 1;
  // md holds nothing usable after a failed call, so an empty string is compared instead and the
  // check fails.
  std::string got = done ? hex(md, n) : "";
  check(got == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        std::string(OpenSSL_version(OPENSSL_VERSION)) + " SHA-256(abc) = " + got);
}

void ed25519() {
  // sodium_init gives 0 on the first start, 1 when it already ran and -1 on failure. It has to
  // come before the other libsodium calls.
  check(sodium_init() >= 0, std::string("libsodium ") + sodium_version_string() + " starts");
  // The first test vector of RFC 8032: the empty message.
  auto pk = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const unsigned char* empty = reinterpret_cast<const unsigned char*>("");
  check(crypto_sign_verify_detached(sig.data(), empty, 0, pk.data()) == 0, "Ed25519 known signature verifies");
  // Flips one bit of the eleventh byte, 0xe2 to 0xe3. A verifier that accepted everything would
  // pass the first check and fail the next.
  sig[10] ^= 1;
  check(crypto_sign_verify_detached(sig.data(), empty, 0, pk.data()) != 0, "Ed25519 altered signature is refused");
}

void zip_round_trip() {
  const std::string text(4000, 'z');
  zip_error_t err;
  zip_error_init(&err);
  // An empty buffer in memory that libzip grows as it writes, so the test needs no file on disk.
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = buf ? zip_open_from_source(buf, ZIP_TRUNCATE, &err) : nullptr;
  if (!za) {
    check(false, std::string("libzip opens an archive for writing: ") + zip_error_strerror(&err));
    return;
  }
  // The open archive owns buf, and closing it drops that reference. The extra one taken here keeps
  // the written bytes alive for the second open.
  zip_source_keep(buf);
  // libzip reads text in place, and not before zip_close, so text must live until then.
  zip_source_t* file = zip_source_buffer(za, text.data(), text.size(), 0);
  zip_int64_t idx = zip_file_add(za, "dir/file.txt", file, ZIP_FL_ENC_UTF_8);
  // This only notes the method and level for zip_close to apply; the comp_method test below shows
  // whether they took effect.
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  // The first entry of an empty archive has index 0. Compression and writing both happen inside
  // zip_close.
  check(idx == 0 && zip_close(za) == 0, "libzip writes an archive");

  // From here the archive owns the kept reference: closing it releases buf, while a failed open
  // leaves buf to be freed by hand.
  za = zip_open_from_source(buf, ZIP_RDONLY, &err);
  if (!za) {
    check(false, std::string("libzip opens the archive it wrote: ") + zip_error_strerror(&err));
    zip_source_free(buf);
    return;
  }
  zip_stat_t st;
  bool stat_ok = zip_stat(za, "dir/file.txt", 0, &st) == 0;
  // 4000 equal letters must shrink under deflate, so a size that did not drop means the data was
  // merely stored.
  check(stat_ok && st.comp_method == ZIP_CM_DEFLATE && st.comp_size < st.size,
        "libzip " LIBZIP_VERSION " stores the entry deflated");
  // One byte of room beyond the expected 4000, so an entry that came back too long would read as
  // 4001 bytes and differ from text.
  std::string back(text.size() + 1, '\0');
  zip_file_t* f = zip_fopen(za, "dir/file.txt", 0);
  zip_int64_t n = f ? zip_fread(f, back.data(), back.size()) : -1;
  if (f) zip_fclose(f);
  // A failed open or read becomes an empty string, which cannot equal text.
  back.resize(n < 0 ? 0 : static_cast<size_t>(n));
  check(back == text, "libzip reads the entry back unchanged");
  zip_close(za);
}

void curl_features() {
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl starts");
  CURL* h = curl_easy_init();
  check(h != nullptr, "curl makes an easy handle");
  if (!h) return;
  // The Windows trust store: the system's certificate store through curl's native CA option.
  check(curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK,
        "curl takes the system certificate store option");
  curl_easy_cleanup(h);

  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::printf("curl %s, TLS %s, zlib %s, nghttp2 %s\n", v->version, v->ssl_version ? v->ssl_version : "-",
              v->libz_version ? v->libz_version : "-", v->nghttp2_version ? v->nghttp2_version : "-");
  std::string features;
  // Both name lists end with a null pointer; this one may also be absent as a whole, which the
  // test of f covers.
  for (const char* const* f = v->feature_names; f && *f; ++f) features += std::string(" ") + *f;
  std::printf("curl features:%s\n", features.c_str());
  std::set<std::string> protocols;
  std::string plist;
  for (const char* const* p = v->protocols; *p; ++p) {
    protocols.insert(*p);
    plist += std::string(" ") + *p;
  }
  std::printf("curl protocols:%s\n", plist.c_str());
  check((v->features & CURL_VERSION_SSL) && v->ssl_version && std::strstr(v->ssl_version, "OpenSSL"),
        "curl speaks TLS through OpenSSL");
  check(v->features & CURL_VERSION_HTTP2, "curl speaks HTTP/2");
  check(v->features & CURL_VERSION_LIBZ, "curl decodes gzip through zlib");
  // Comparing whole sets fails on an extra protocol such as ftp as well as on a missing https,
  // whatever order curl lists them in.
  check(protocols == std::set<std::string>{"http", "https"}, "curl has http and https and no other protocol");
  curl_global_cleanup();
}

}  // namespace

// The four parts run one after the other whatever the earlier ones found, and the exit code is 1
// for any number of failures.
int main() {
  sha256();
  ed25519();
  zip_round_trip();
  curl_features();
  std::printf("%s\n", failures ? "the Windows libraries are NOT usable" : "the Windows libraries work");
  return failures ? 1 : 0;
}
