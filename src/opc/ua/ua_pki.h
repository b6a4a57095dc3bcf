// The PKI folder of the client: its application instance certificate and key, and the server
// certificates it trusts or refused.
//
//   <folder>/own/client_cert.der        the client's certificate (RSA 2048, SHA-256)
//   <folder>/own/private/client_key.pem its key, 0600
//   <folder>/trusted/                   server certificates (DER) the client accepts
//   <folder>/rejected/                  server certificates it refused, named by thumbprint
//
// Contract:
// - Open makes the folders, the certificate and the key when neither exists (the application
//   URI and this host's name in subjectAltName); a key without its certificate, a certificate
//   without its key, a key that group or others may read, or files that do not parse are
//   refused with BadConfigurationError and a log line naming the path. The key is never logged.
// - CheckServerCertificate accepts a certificate only when it parses (else BadCertificateInvalid),
//   is valid now (else BadCertificateTimeInvalid), names the server's application URI in
//   subjectAltName (else BadCertificateUriInvalid), names the host of the endpoint URL among
//   its DNS names or IP addresses there (else BadCertificateHostNameInvalid) and has the same
//   bytes as a file in trusted/.
//   An unknown one is copied to rejected/ with one log line naming the file to move into
//   trusted/ (BadCertificateUntrusted), or, with trust on first use, copied to trusted/ and
//   accepted with a log line.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/opcua/ua_crypto.h"
#include "platform/opcua/ua_status.h"

namespace zorvik::opcua {

struct UaPkiSettings {
  std::filesystem::path folder;
  std::string applicationUri;
  bool trustOnFirstUse = false;
};

class UaPki {
 public:
  // Null (and `status`, logged) when the folder cannot serve.
  static std::unique_ptr<UaPki> Open(const UaPkiSettings& settings, StatusCode& status);

  const Bytes& Certificate() const { return m_certificate; }
  EVP_PKEY* PrivateKey() const { return m_key.get(); }
  const UaPkiSettings& Settings() const { return m_settings; }

  StatusCode CheckServerCertificate(std::span<const std::uint8_t> der, const std::string& applicationUri,
                                    const std::string& host) const;

 private:
  UaPki(UaPkiSettings settings, Bytes certificate, PKey key)
      : m_settings(std::move(settings)), m_certificate(std::move(certificate)), m_key(std::move(key)) {}
  bool IsTrusted(std::span<const std::uint8_t> der) const;

  const UaPkiSettings m_settings;
  const Bytes m_certificate;
  const PKey m_key;
};

}  // namespace zorvik::opcua
