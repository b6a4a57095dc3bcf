// The security of a client's connection: the endpoint, the server's certificate, the
// session's signatures and the user's identity token.
#include <algorithm>
#include <optional>
#include <string>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_log.h"
#include "opc/ua/ua_path_texts.h"
#include "util/little_endian.h"

namespace zorvik::opcua {
namespace {

// Chooses and checks the security of a client's connection, from the endpoint to the user's token.
// PrepareSecurity comes first: it reads the server's endpoints over an unsecured channel, picks
// one and keeps it with its policy and certificate. CheckSessionAnswer then holds the session's
// answer against what was kept, ChooseTokenPolicy picks how the user is identified, and
// MakeIdentityToken and SignSession build what the client sends back. They share the members that
// PrepareSecurity sets; a null m_policy tells the token methods that the channel is not secured.
Bytes BytesOf(const ByteString& value) {
  return value.bytes ? Bytes(value.bytes->begin(), value.bytes->end()) : Bytes{};
}

std::string StringOf(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Settings may use the short name, while endpoints and token policies carry the URI, so both forms
// count.
bool IsNone(const std::string& policy) { return policy == "None" || policy == kSecurityPolicyNone; }

// The default covers Invalid, which in the settings means that no particular mode is asked for;
// the text is worded for that message.
const char* ModeName(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::None: return "None";
    case MessageSecurityMode::Sign: return "Sign";
    case MessageSecurityMode::SignAndEncrypt: return "SignAndEncrypt";
    default: return "any secured mode";
  }
}

// Tests for the two secured modes rather than for "not None", so that Invalid or an unknown value
// from the server does not count as secured.
bool IsSecured(const EndpointDescription& endpoint) {
  return endpoint.securityMode == MessageSecurityMode::Sign || endpoint.securityMode == MessageSecurityMode::SignAndEncrypt;
}

// The first field in which an endpoint of the session's list differs from one of the
// discovery list, or nothing when they agree in every field. Servers are asked to leave some
// fields out of the session's list (the certificate, most of the server's description): what
// the session's list leaves null or empty is not compared, since it cannot be checked there;
// the session's own certificate is checked on its own. The session's list came over the
// secured channel: the discovery list did not, and anything in which it differs may have been
// changed on the way.
std::optional<std::string> Difference(const EndpointDescription& session, const EndpointDescription& discovered) {
  // A null text and an empty one both count as left out.
  const auto given = [](const UaString& text) { return text.has_value() && !text->empty(); };
  // The mode and the level are plain values with no "left out" state, so they are compared in
  // every case.
  if (session.securityMode != discovered.securityMode) return "the security mode";
  if (session.securityLevel != discovered.securityLevel) {
    return "the security level (" + std::to_string(session.securityLevel) + ", not " +
           std::to_string(discovered.securityLevel) + ")";
  }
  if (given(session.securityPolicyUri) && session.securityPolicyUri != discovered.securityPolicyUri) {
    return "the security policy";
  }
  if (given(session.endpointUrl) && session.endpointUrl != discovered.endpointUrl) return "the endpoint URL";
  if (given(session.transportProfileUri) && session.transportProfileUri != discovered.transportProfileUri) {
    return "the transport profile";
  }
  if (!session.userIdentityTokens.empty() && session.userIdentityTokens != discovered.userIdentityTokens) {
    return "the user token policies";
  }
  // Only the first certificate of each side counts: a list that sends the whole chain agrees with
  // one that sends just the server's own certificate.
  const Bytes certificate = FirstCertificate(BytesOf(session.serverCertificate));
  if (!certificate.empty() && FirstCertificate(BytesOf(discovered.serverCertificate)) != certificate) {
    return "the certificate";
  }
  const ApplicationDescription& server = session.server;
  const ApplicationDescription& other = discovered.server;
  // The application's type is compared in every case, the other parts only where the session's
  // list gives them. A name with a text is compared whole, its locale included.
  if (server.applicationType != other.applicationType ||
      (given(server.applicationUri) && server.applicationUri != other.applicationUri) ||
      (given(server.productUri) && server.productUri != other.productUri) ||
      (given(server.applicationName.text) && server.applicationName != other.applicationName) ||
      (given(server.gatewayServerUri) && server.gatewayServerUri != other.gatewayServerUri) ||
      (given(server.discoveryProfileUri) && server.discoveryProfileUri != other.discoveryProfileUri) ||
      (!server.discoveryUrls.empty() && server.discoveryUrls != other.discoveryUrls)) {
    return "the server's description";
  }
  return std::nullopt;
}

std::string Describe(const EndpointDescription& endpoint) {
  return endpoint.securityPolicyUri.value_or("") + " with " + ModeName(endpoint.securityMode);
}

}  // namespace

// The store is opened at first need and then kept, so changed settings have no effect once it is
// there. Both the secured channel and a password without one come through here.
StatusCode UaClient::OpenPki() {
  if (m_pki) return kGood;
  StatusCode status = kGood;
  m_pki = UaPki::Open({m_settings.security.pkiFolder, m_settings.applicationUri, m_settings.security.trustOnFirstUse},
                      status);
  return status;
}

StatusCode UaClient::PrepareSecurity(const EndpointUrl& url, UaClock::time_point deadline,
                                     std::unique_ptr<ChunkSecurity>& security) {
  const UaSecuritySettings& wanted = m_settings.security;
  // Cleared before anything can fail, so that a failed attempt does not leave the policy and
  // endpoint of an earlier connection in force.
  m_policy = nullptr;
  m_endpoint = EndpointDescription{};
  // Without a secured channel the certificate is the session's (a password is enciphered for
  // it): it must outlive a dropped connection, or the session could not be activated again.
  if (IsNone(wanted.policy)) return kGood;
  m_serverCertificate.clear();
  StatusCode status = OpenPki();
  if (status != kGood) return status;
  std::vector<EndpointDescription> endpoints;
  status = FetchEndpoints(url, deadline, endpoints);
  if (status != kGood) return status;

  const UaSecurityPolicy* asked = wanted.policy == "Best" ? nullptr : FindSecurityPolicy(wanted.policy);
  const EndpointDescription* chosen = nullptr;
  const UaSecurityPolicy* chosenPolicy = nullptr;
  for (const EndpointDescription& endpoint : endpoints) {
    const UaSecurityPolicy* policy = FindSecurityPolicy(endpoint.securityPolicyUri.value_or(""));
    if (policy == nullptr || !IsSecured(endpoint) || (asked != nullptr && policy != asked)) continue;
    // Invalid in the settings lets either secured mode through.
    if (wanted.mode != MessageSecurityMode::Invalid && endpoint.securityMode != wanted.mode) continue;
    // The server's own level decides, and the comparison is strict, so the first of equals stays:
    // of levels 1, 3 and 3 the second endpoint is taken.
    if (chosen == nullptr || endpoint.securityLevel > chosen->securityLevel) {
      chosen = &endpoint;
      chosenPolicy = policy;
    }
  }
  if (chosen == nullptr) {
    UaLog(LogLevel::Error,
          "the server at " + m_settings.endpointUrl + " offers no endpoint with security policy " + wanted.policy +
              " and mode " + ModeName(wanted.mode),
          kBadSecurityPolicyRejected);
    return kBadSecurityPolicyRejected;
  }
  const Bytes certificate = FirstCertificate(BytesOf(chosen->serverCertificate));
  // The check takes the application URI from the endpoint and the host from the URL the client
  // connects to. It comes before the certificate is used for the channel.
  status = m_pki->CheckServerCertificate(certificate, chosen->server.applicationUri.value_or(""), url.host);
  if (status != kGood) return status;
  security = std::make_unique<ChunkSecurity>(*chosenPolicy, chosen->securityMode, m_pki->Certificate(),
                                             m_pki->PrivateKey(), certificate);
  if (!security->Usable()) {
    UaLog(LogLevel::Error, "the server's certificate holds no RSA key", kBadCertificateInvalid);
    return kBadCertificateInvalid;
  }
  // The members are set only now, after every check has passed. On any earlier return m_policy is
  // still null and m_serverCertificate empty.
  m_policy = chosenPolicy;
  m_endpoint = *chosen;
  // The whole list is kept for CheckSessionAnswer. Moving the vector hands over its storage, so
  // chosen still points at a living element and its mode can be read below.
  m_discoveredEndpoints = std::move(endpoints);
  m_serverCertificate = certificate;
  // Once per change, not with every attempt.
  const std::string line = "the endpoint of " + m_settings.endpointUrl + " uses " + std::string(chosenPolicy->name) +
                           " with " + ModeName(chosen->securityMode);
  UaLog(line == m_endpointLogged ? LogLevel::Debug : LogLevel::Info, line, kGood);
  m_endpointLogged = line;
  return kGood;
}

// Uses a channel of its own, opened without security and closed before the real one is set up.
// Nothing protects this answer on its way, which is why CheckSessionAnswer compares it again
// later. The caller's list is written only on success.
StatusCode UaClient::FetchEndpoints(const EndpointUrl& url, UaClock::time_point deadline,
                                    std::vector<EndpointDescription>& endpoints) {
  UaChannel discovery(m_channelSettings, {});
  StatusCode status = discovery.Open(url, m_settings.endpointUrl, deadline);
  if (status != kGood) return status;
  GetEndpointsRequest request;
  request.requestHeader.timestamp = UaNow();
  // This is the channel's only request, so a fixed handle is enough.
  request.requestHeader.requestHandle = 1;
  request.endpointUrl = m_settings.endpointUrl;
  // Encoding reports through status, and each later step runs only while it is good. A failure
  // thus falls through to the one Close and the one warning below.
  std::vector<std::uint8_t> body = EncodeServiceMessage(request, status, m_channelSettings.limits);
  std::vector<std::uint8_t> answer;
  if (status == kGood) status = discovery.Request(std::move(body), deadline, answer);
  GetEndpointsResponse response;
  if (status == kGood) status = DecodeServiceAnswer(answer, response, m_channelSettings.limits);
  discovery.Close(true);
  if (status != kGood) {
    UaLog(LogLevel::Warning, "the endpoints of " + m_settings.endpointUrl + " could not be read", status);
    return status;
  }
  endpoints = std::move(response.endpoints);
  return kGood;
}

// Needs a secured connection: m_policy is used without a test, and the endpoint, certificate and
// discovered list must be those of PrepareSecurity. m_serverNonce must already hold the session's
// nonce, since its length is checked here. The first failed check decides the status.
StatusCode UaClient::CheckSessionAnswer(const CreateSessionRequest& request, const CreateSessionResponse& response) {
  if (!ChainStartsWith(BytesOf(response.serverCertificate), m_serverCertificate)) {
    UaLog(LogLevel::Error, "the session's answer carries another certificate than the server's endpoint",
          kBadCertificateInvalid);
    return kBadCertificateInvalid;
  }
  // The chosen endpoint must be in the session's list as it was discovered, and every endpoint
  // the session lists must have been discovered so (a server may list fewer for a session).
  // Where the session's list leaves a certificate out, the endpoints of the session's policy
  // have the session's certificate: the server's own for that policy.
  std::vector<EndpointDescription> listed = response.serverEndpoints;
  // Works on a copy, so the response itself stays as received. Without the filled-in certificate,
  // Difference would skip that field; with it, a discovered endpoint of the same policy but
  // another certificate no longer matches.
  for (EndpointDescription& endpoint : listed) {
    if (FirstCertificate(BytesOf(endpoint.serverCertificate)).empty() &&
        endpoint.securityPolicyUri == m_endpoint.securityPolicyUri) {
      endpoint.serverCertificate.bytes = StringOf(m_serverCertificate);
    }
  }
  std::string refusal;
  const auto chosen = std::ranges::find_if(listed, [&](const EndpointDescription& endpoint) {
    return endpoint.securityMode == m_endpoint.securityMode &&
           endpoint.securityPolicyUri == m_endpoint.securityPolicyUri && !Difference(endpoint, m_endpoint);
  });
  if (chosen == listed.end()) {
    // The general reason stands unless an endpoint of the same mode and policy is listed; then the
    // first field that differs is named instead.
    refusal = "the chosen endpoint (" + Describe(m_endpoint) + ") is not among those the session lists";
    for (const EndpointDescription& endpoint : listed) {
      if (endpoint.securityMode != m_endpoint.securityMode || endpoint.securityPolicyUri != m_endpoint.securityPolicyUri)
        continue;
      // Difference surely has a value here: had an endpoint of this mode and policy agreed in
      // every field, the search above would have found it.
      refusal = "the chosen endpoint (" + Describe(m_endpoint) + ") differs in " + *Difference(endpoint, m_endpoint) +
                " from the one the session lists";
      break;
    }
  }
  for (const EndpointDescription& endpoint : listed) {
    // Keeps the first reason found, so a missing or changed chosen endpoint is not overwritten by
    // a later finding.
    if (!refusal.empty()) break;
    // The test goes one way only. With three endpoints discovered, a session that lists two of
    // them passes; one that lists a fourth is refused.
    const bool discovered = std::ranges::any_of(
        m_discoveredEndpoints, [&](const EndpointDescription& found) { return !Difference(endpoint, found); });
    if (!discovered) refusal = "the session lists an endpoint (" + Describe(endpoint) + ") that discovery did not";
  }
  if (!refusal.empty()) {
    UaLog(LogLevel::Error, refusal + ": a downgrade is refused", kBadSecurityChecksFailed);
    return kBadSecurityChecksFailed;
  }
  // The server signs the client's certificate followed by the client's nonce. Both are taken from
  // the request as it was sent, in that order, or the signature would not match.
  Bytes data = BytesOf(request.clientCertificate);
  const Bytes nonce = BytesOf(request.clientNonce);
  data.insert(data.end(), nonce.begin(), nonce.end());
  X509Ptr certificate = ParseCertificate(m_serverCertificate);
  // A certificate that cannot be parsed gives no key, and the missing key is refused like a wrong
  // signature.
  PKey key = certificate ? PublicKeyOf(certificate.get()) : nullptr;
  if (!key || !AsymmetricVerify(*m_policy, key.get(), data, BytesOf(response.serverSignature.signature))) {
    UaLog(LogLevel::Error, "the server's signature of the session does not verify", kBadSecurityChecksFailed);
    return kBadSecurityChecksFailed;
  }
  // 32 bytes are enough, 31 are refused. The nonce goes into the client's own signature and into
  // the enciphered password, so a short one would weaken both.
  if (m_serverNonce.size() < 32) {
    UaLog(LogLevel::Error, "the server's session nonce has " + std::to_string(m_serverNonce.size()) + " bytes",
          kBadNonceInvalid);
    return kBadNonceInvalid;
  }
  return kGood;
}

// Looks through the endpoints that match the channel's policy and mode for the first token policy
// of the wanted kind, and keeps it for MakeIdentityToken. An empty user name means anonymous.
// Without a secured channel, the endpoints with policy None and mode None are searched.
StatusCode UaClient::ChooseTokenPolicy(const CreateSessionResponse& response) {
  const bool anonymous = m_settings.security.userName.empty();
  const UserTokenType wanted = anonymous ? UserTokenType::Anonymous : UserTokenType::UserName;
  const std::string policyUri = m_policy ? std::string(m_policy->uri) : std::string(kSecurityPolicyNone);
  const MessageSecurityMode mode = m_policy ? m_endpoint.securityMode : MessageSecurityMode::None;
  for (const EndpointDescription& endpoint : response.serverEndpoints) {
    if (endpoint.securityMode != mode || endpoint.securityPolicyUri != policyUri) continue;
    for (const UserTokenPolicy& policy : endpoint.userIdentityTokens) {
      if (policy.tokenType != wanted) continue;
      m_tokenPolicy = policy;
      // With a secured channel PrepareSecurity has already checked the certificate, and an
      // anonymous token has nothing to encipher. Only a password without a secured channel needs
      // the session's certificate here.
      if (!m_policy && !anonymous) {
        // The password is enciphered for the session's certificate: it must be trusted too.
        m_serverCertificate = FirstCertificate(BytesOf(response.serverCertificate));
        StatusCode status = OpenPki();
        if (status == kGood) {
          const auto url = ParseEndpointUrl(m_settings.endpointUrl);
          // A URL that cannot be parsed passes an empty host to the check.
          status = m_pki->CheckServerCertificate(m_serverCertificate, endpoint.server.applicationUri.value_or(""),
                                                 url ? url->host : std::string());
        }
        // The result of the check is final: a refused certificate does not send the search on to
        // another endpoint.
        return status;
      }
      return kGood;
    }
  }
  UaLog(LogLevel::Error,
        std::string("the server offers no ") + (anonymous ? "anonymous" : "user name") + " user token policy with " +
            policyUri + " and mode " + ModeName(mode),
        kBadIdentityTokenRejected);
  return kBadIdentityTokenRejected;
}

// Needs the token policy from ChooseTokenPolicy and, for an enciphered password, the server's
// certificate and latest nonce. The password goes out enciphered, or plain inside an encrypting
// channel, or not at all.
StatusCode UaClient::MakeIdentityToken(ExtensionObject& object) {
  StatusCode status = kGood;
  const UaSecuritySettings& wanted = m_settings.security;
  if (wanted.userName.empty()) {
    AnonymousIdentityToken token;
    token.policyId = m_tokenPolicy.policyId;
    object = MakeExtensionObject(token, status);
    return status;
  }
  UserNameIdentityToken token;
  token.policyId = m_tokenPolicy.policyId;
  token.userName = wanted.userName;
  const std::string tokenPolicyUri = m_tokenPolicy.securityPolicyUri.value_or("");
  // A token policy that names no security policy takes the channel's. The result is null when the
  // channel has none either.
  const UaSecurityPolicy* policy = tokenPolicyUri.empty() ? m_policy : FindSecurityPolicy(tokenPolicyUri);
  // A policy that is named but unknown is refused here. If None is named and no policy is found
  // for it, the case goes on to the plain password below.
  if (policy == nullptr && !tokenPolicyUri.empty() && !IsNone(tokenPolicyUri)) {
    UaLog(LogLevel::Error, "the user token policy asks for " + tokenPolicyUri + ", which this client does not speak",
          kBadSecurityPolicyRejected);
    return kBadSecurityPolicyRejected;
  }
  if (policy == nullptr) {
    // Mode Sign is not enough: it protects the message from changes but leaves the password
    // readable.
    if (!m_policy || m_endpoint.securityMode != MessageSecurityMode::SignAndEncrypt) {
      UaLog(LogLevel::Error, "the server wants the password of " + wanted.userName + " in clear over a channel that "
                                 "does not encrypt: it is not sent",
            kBadIdentityTokenRejected);
      return kBadIdentityTokenRejected;
    }
    token.password.bytes = wanted.password;
  } else {
    // Its length, the password and the server's last nonce, so that an old token cannot be replayed.
    // Sized once, so that no reallocation leaves a copy of the password behind.
    Bytes plain;
    plain.reserve(4 + wanted.password.size() + m_serverNonce.size());
    plain.resize(4);
    // The length counts the password and the nonce but not its own four bytes: 8 bytes of password
    // and a nonce of 32 give 40, in a block of 44.
    PutLittleEndian(plain.data(), wanted.password.size() + m_serverNonce.size(), 4);
    plain.insert(plain.end(), wanted.password.begin(), wanted.password.end());
    plain.insert(plain.end(), m_serverNonce.begin(), m_serverNonce.end());
    X509Ptr certificate = ParseCertificate(m_serverCertificate);
    PKey key = certificate ? PublicKeyOf(certificate.get()) : nullptr;
    Bytes cipher;
    const bool encrypted = key && AsymmetricEncrypt(*policy, key.get(), plain, cipher);
    // Wiped before the result is looked at, so that the failure path leaves no plain password in
    // memory either.
    Cleanse(plain);
    if (!encrypted) {
      UaLog(LogLevel::Error, "the password could not be enciphered for the server", kBadIdentityTokenRejected);
      return kBadIdentityTokenRejected;
    }
    token.password.bytes = StringOf(cipher);
    // Set only for an enciphered password; in the plain case the algorithm stays unset.
    token.encryptionAlgorithm = std::string(policy->encryptionAlgorithmUri);
  }
  object = MakeExtensionObject(token, status);
  return status;
}

// The counterpart of the check in CheckSessionAnswer: the client signs the server's certificate
// followed by the server's nonce, with its own private key. It needs the policy and the opened
// store, both of which a successful PrepareSecurity with a secured policy leaves in place. The
// signature is filled in only on success.
StatusCode UaClient::SignSession(SignatureData& signature) {
  Bytes data = m_serverCertificate;
  data.insert(data.end(), m_serverNonce.begin(), m_serverNonce.end());
  Bytes bytes;
  if (!AsymmetricSign(*m_policy, m_pki->PrivateKey(), data, bytes)) {
    UaLog(LogLevel::Error, "the session could not be signed", kBadSecurityChecksFailed);
    return kBadSecurityChecksFailed;
  }
  signature.algorithm = std::string(m_policy->signatureAlgorithmUri);
  signature.signature.bytes = StringOf(bytes);
  return kGood;
}

}  // namespace zorvik::opcua
