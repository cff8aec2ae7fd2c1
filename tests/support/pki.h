// A certificate authority for TLS tests, made in a temporary folder with
// OpenSSL: its certificate and key as PEM files, and certificates it
// issues (P-256 keys) for the names and addresses a test asks for, valid
// over the days it asks for (in the past, for an expired one).
//
// Not thread-safe; the folder is removed with the object.
#ifndef LARKSPUR_TESTS_SUPPORT_PKI_H_
#define LARKSPUR_TESTS_SUPPORT_PKI_H_

#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace testsupport {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

struct IssueOptions {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  // Validity, in days from now.
  long from_days = -1;
  long to_days = 30;
};

class TestCA {
 public:
  // A self-signed CA named name, its files in a new temporary folder.
  explicit TestCA(const std::string& name = "larkspur test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate's file: what a peer trusts.
  const std::string& cert_file() const { return files_.cert; }
  const std::string& dir() const { return dir_; }

  // Issues a certificate for o's names, written to dir()/name.crt and
  // dir()/name.key.
  CertFiles Issue(const std::string& name, const IssueOptions& o = {}) const;

 private:
  std::string dir_;
  CertFiles files_;
  evp_pkey_st* key_ = nullptr;
  x509_st* cert_ = nullptr;
  mutable long serial_ = 100;
};

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_PKI_H_
