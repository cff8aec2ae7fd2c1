#include "tests/support/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pkg/tls/tls.h"

namespace testsupport {
namespace {

// A test that cannot make its certificates cannot go on.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pki: %s\n", what.c_str());
  std::abort();
}

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial, long from,
              long to) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), to * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  return cert;
}

void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Fail("open " + path);
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr)
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  tls::KeepStateAtExit();
  char tmpl[] = "/tmp/larkspur-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  dir_ = tmpl;
  key_ = NewKey();
  cert_ = NewCert(key_, name, 1, -1, 365);
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  AddExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert_, cert_, NID_subject_key_identifier, "hash");
  X509_sign(cert_, key_, EVP_sha256());
  files_ = {dir_ + "/ca.crt", dir_ + "/ca.key"};
  WritePEM(files_.cert, cert_, nullptr);
  WritePEM(files_.key, nullptr, key_);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CertFiles TestCA::Issue(const std::string& name, const IssueOptions& o) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, name, ++serial_, o.from_days, o.to_days);
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  std::string san;
  for (const std::string& d : o.dns)
    san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const std::string& ip : o.ips)
    san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExt(cert, cert_, NID_subject_alt_name, san);
  AddExt(cert, cert_, NID_basic_constraints, "CA:FALSE");
  AddExt(cert, cert_, NID_authority_key_identifier, "keyid");
  X509_sign(cert, key_, EVP_sha256());
  CertFiles files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  WritePEM(files.cert, cert, nullptr);
  WritePEM(files.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace testsupport
