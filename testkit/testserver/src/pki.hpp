// Throw-away certificate authority for TLS tests: a fresh CA and one server
// certificate signed by it, generated in memory at start-up.
#pragma once

#include <string>
#include <vector>

namespace orvanta::testserver {

struct TestPki {
  std::string ca_pem;           // the CA certificate clients add as a root
  std::string server_cert_pem;  // leaf certificate followed by the CA
  std::string server_key_pem;   // leaf private key (PKCS#8)
};

// `hosts` become the leaf's subject alternative names: entries that read as
// IPv4/IPv6 addresses are IP names, everything else DNS names.
// Throws std::runtime_error when OpenSSL fails.
TestPki generate_test_pki(const std::vector<std::string>& hosts);

}  // namespace orvanta::testserver
