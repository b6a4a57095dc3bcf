// The structures of the services this client calls, in wire order, with the numeric ids (in
// namespace 0) of their binary encodings. A service message on the wire is that id as a
// NodeId followed by the structure.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/opcua/ua_binary.h"

namespace zorvik::opcua {

// These enumerations travel as Int32, hence the underlying type, and their numbers are the ones on
// the wire: renumbering one changes the messages.
enum class MessageSecurityMode : std::int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
// Issue opens a new channel; Renew asks for a fresh token on a channel that is already open.
enum class SecurityTokenRequestType : std::int32_t { Issue = 0, Renew = 1 };
enum class ApplicationType : std::int32_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class UserTokenType : std::int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class TimestampsToReturn : std::int32_t { Source = 0, Server = 1, Both = 2, Neither = 3, Invalid = 4 };
enum class BrowseDirection : std::int32_t { Forward = 0, Inverse = 1, Both = 2, Invalid = 3 };
// One bit per class, so that BrowseDescription::nodeClassMask can combine them: Object and
// Variable together are 1 | 2 = 3.
enum class NodeClass : std::int32_t {
  Unspecified = 0, Object = 1, Variable = 2, Method = 4, ObjectType = 8, VariableType = 16,
  ReferenceType = 32, DataType = 64, View = 128,
};
// Sampling fills the item's queue on the server without sending it; Reporting also sends it in
// publish responses.
enum class MonitoringMode : std::int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
// The operator decides how many operands its ContentFilterElement needs: IsNull and Not take one,
// Equals two, Between three.
enum class FilterOperator : std::int32_t {
  Equals = 0, IsNull = 1, GreaterThan = 2, LessThan = 3, GreaterThanOrEqual = 4, LessThanOrEqual = 5,
  Like = 6, Not = 7, Between = 8, InList = 9, And = 10, Or = 11, Cast = 12, InView = 13, OfType = 14,
  RelatedTo = 15, BitwiseAnd = 16, BitwiseOr = 17,
};

// The attribute read and written as a node's value.
constexpr std::uint32_t kAttributeValue = 13;

// Leads every request structure here that has an encoding id and is sent as a service message, so
// it is encoded directly after that id.
struct RequestHeader {
  // The authenticationToken of CreateSessionResponse, not its sessionId; null in services that
  // need no session, such as opening the channel.
  NodeId authenticationToken;
  DateTime timestamp = 0;
  // Chosen by the client and returned in ResponseHeader::requestHandle, which lets an answer be
  // matched with its request.
  std::uint32_t requestHandle = 0;
  // A bit mask of the diagnostics wanted; with 0 the server is asked for none, and the
  // diagnosticInfos of the answer stay empty.
  std::uint32_t returnDiagnostics = 0;
  UaString auditEntryId;
  // In milliseconds, a hint to the server for when the client stops waiting; 0 sets no limit.
  std::uint32_t timeoutHint = 0;
  ExtensionObject additionalHeader;
  ZORVIK_UA_FIELDS(s.authenticationToken, s.timestamp, s.requestHandle, s.returnDiagnostics, s.auditEntryId,
                   s.timeoutHint, s.additionalHeader)
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  DateTime timestamp = 0;
  std::uint32_t requestHandle = 0;
  // The outcome of the call as a whole. It can be good while single items failed, so the status of
  // each item has to be looked at too.
  StatusCode serviceResult = kGood;
  DiagnosticInfo serviceDiagnostics;
  // DiagnosticInfo refers to its texts by their index in this table instead of carrying them, so
  // the two are only readable together.
  std::vector<UaString> stringTable;
  ExtensionObject additionalHeader;
  ZORVIK_UA_FIELDS(s.timestamp, s.requestHandle, s.serviceResult, s.serviceDiagnostics, s.stringTable,
                   s.additionalHeader)
  bool operator==(const ResponseHeader&) const = default;
};

// What a server sends in place of the expected response when the whole call fails. It holds
// nothing but the header, whose serviceResult is the reason; DecodeServiceAnswer falls back to it.
struct ServiceFault {
  // Makes the structure UaEncodable and is what the decoders compare with the id they read. Within
  // one variant the ids have to differ, since ReadAlternative stops at the first match.
  static constexpr std::uint32_t kEncodingId = 397;
  ResponseHeader responseHeader;
  ZORVIK_UA_FIELDS(s.responseHeader)
  bool operator==(const ServiceFault&) const = default;
};

// --- Secure channel ---

struct ChannelSecurityToken {
  // The channel and token ids go into the chunks sent from then on; after a renewal the channel id
  // stays and the token id changes.
  std::uint32_t channelId = 0;
  std::uint32_t tokenId = 0;
  DateTime createdAt = 0;
  // In milliseconds, and possibly shorter than the lifetime asked for; the client has to renew by
  // this value, not by its own request.
  std::uint32_t revisedLifetime = 0;
  ZORVIK_UA_FIELDS(s.channelId, s.tokenId, s.createdAt, s.revisedLifetime)
  bool operator==(const ChannelSecurityToken&) const = default;
};

struct OpenSecureChannelRequest {
  static constexpr std::uint32_t kEncodingId = 446;
  RequestHeader requestHeader;
  std::uint32_t clientProtocolVersion = 0;
  SecurityTokenRequestType requestType = SecurityTokenRequestType::Issue;
  // Has to agree with how the channel's chunks are in fact protected; None goes with the policy
  // that has no keys.
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  // With the server's nonce, the input from which both sides derive their symmetric keys. A
  // secured policy sets its size in nonceLength, and a renewal needs a new one.
  ByteString clientNonce;
  std::uint32_t requestedLifetime = 0;
  ZORVIK_UA_FIELDS(s.requestHeader, s.clientProtocolVersion, s.requestType, s.securityMode, s.clientNonce,
                   s.requestedLifetime)
  bool operator==(const OpenSecureChannelRequest&) const = default;
};

// The answer to both Issue and Renew. Once it is decoded, the client has the token and the second
// nonce, which is all it lacks to derive the new keys.
struct OpenSecureChannelResponse {
  static constexpr std::uint32_t kEncodingId = 449;
  ResponseHeader responseHeader;
  std::uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  ByteString serverNonce;
  ZORVIK_UA_FIELDS(s.responseHeader, s.serverProtocolVersion, s.securityToken, s.serverNonce)
  bool operator==(const OpenSecureChannelResponse&) const = default;
};

struct CloseSecureChannelRequest {
  static constexpr std::uint32_t kEncodingId = 452;
  RequestHeader requestHeader;
  ZORVIK_UA_FIELDS(s.requestHeader)
  bool operator==(const CloseSecureChannelRequest&) const = default;
};

struct CloseSecureChannelResponse {
  static constexpr std::uint32_t kEncodingId = 455;
  ResponseHeader responseHeader;
  ZORVIK_UA_FIELDS(s.responseHeader)
  bool operator==(const CloseSecureChannelResponse&) const = default;
};

// --- Session ---

struct ApplicationDescription {
  // The URI that MakeApplicationCertificate also writes to subjectAltName; a server may refuse a
  // session when the two differ.
  UaString applicationUri;
  UaString productUri;
  LocalizedText applicationName;
  // Suits the description the client sends in CreateSessionRequest; in an EndpointDescription,
  // decoding replaces it with what the server says.
  ApplicationType applicationType = ApplicationType::Client;
  UaString gatewayServerUri;
  UaString discoveryProfileUri;
  std::vector<UaString> discoveryUrls;
  ZORVIK_UA_FIELDS(s.applicationUri, s.productUri, s.applicationName, s.applicationType, s.gatewayServerUri,
                   s.discoveryProfileUri, s.discoveryUrls)
  bool operator==(const ApplicationDescription&) const = default;
};

// One way of logging in that an endpoint accepts. The client picks one and names it by repeating
// policyId in its identity token.
struct UserTokenPolicy {
  UaString policyId;
  UserTokenType tokenType = UserTokenType::Anonymous;
  UaString issuedTokenType;
  UaString issuerEndpointUrl;
  // The policy that protects the user's secret; when it is null or empty, the policy of the
  // endpoint itself applies.
  UaString securityPolicyUri;
  ZORVIK_UA_FIELDS(s.policyId, s.tokenType, s.issuedTokenType, s.issuerEndpointUrl, s.securityPolicyUri)
  bool operator==(const UserTokenPolicy&) const = default;
};

// One combination of address, security mode and policy that a server offers. The same URL can
// occur several times with different security, so the URL alone does not identify an endpoint.
struct EndpointDescription {
  UaString endpointUrl;
  ApplicationDescription server;
  // DER, and possibly followed by its issuers; FirstCertificate takes the server's own from such a
  // chain.
  ByteString serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  UaString securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  UaString transportProfileUri;
  // The server's own ranking of its endpoints, higher being stronger; it means nothing next to
  // another server's numbers.
  std::uint8_t securityLevel = 0;
  ZORVIK_UA_FIELDS(s.endpointUrl, s.server, s.serverCertificate, s.securityMode, s.securityPolicyUri,
                   s.userIdentityTokens, s.transportProfileUri, s.securityLevel)
  bool operator==(const EndpointDescription&) const = default;
};

struct SignedSoftwareCertificate {
  ByteString certificateData;
  ByteString signature;
  ZORVIK_UA_FIELDS(s.certificateData, s.signature)
  bool operator==(const SignedSoftwareCertificate&) const = default;
};

// A proof that the sender holds its private key: the signature covers the receiver's certificate
// followed by the receiver's last nonce. Both members stay null on a channel without security.
struct SignatureData {
  UaString algorithm;
  ByteString signature;
  ZORVIK_UA_FIELDS(s.algorithm, s.signature)
  bool operator==(const SignatureData&) const = default;
};

// First of the two steps to a usable session: this one creates it, and ActivateSessionRequest then
// gives it a user. Until then other services are refused.
struct CreateSessionRequest {
  static constexpr std::uint32_t kEncodingId = 461;
  RequestHeader requestHeader;
  ApplicationDescription clientDescription;
  UaString serverUri;
  UaString endpointUrl;
  UaString sessionName;
  // The server signs this nonce in serverSignature, so it has to be kept until the answer has been
  // verified.
  ByteString clientNonce;
  ByteString clientCertificate;
  // In milliseconds without a request before the server drops the session; the value that counts
  // is revisedSessionTimeout.
  double requestedSessionTimeout = 0;
  // The largest answer in bytes that the client takes; 0 states no limit.
  std::uint32_t maxResponseMessageSize = 0;
  ZORVIK_UA_FIELDS(s.requestHeader, s.clientDescription, s.serverUri, s.endpointUrl, s.sessionName, s.clientNonce,
                   s.clientCertificate, s.requestedSessionTimeout, s.maxResponseMessageSize)
  bool operator==(const CreateSessionRequest&) const = default;
};

struct CreateSessionResponse {
  static constexpr std::uint32_t kEncodingId = 464;
  ResponseHeader responseHeader;
  // Names the session openly, for instance in diagnostics, whereas the authenticationToken after
  // it is a secret to be put in request headers. Both are NodeIds, so the compiler will not notice
  // a mix-up.
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  // Goes into the client's signature in ActivateSessionRequest, and into the enciphered password
  // of a user token.
  ByteString serverNonce;
  ByteString serverCertificate;
  // Repeats the endpoints that GetEndpoints lists, so that a client can compare the two and see
  // that it chose from the real list.
  std::vector<EndpointDescription> serverEndpoints;
  std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
  SignatureData serverSignature;
  std::uint32_t maxRequestMessageSize = 0;
  ZORVIK_UA_FIELDS(s.responseHeader, s.sessionId, s.authenticationToken, s.revisedSessionTimeout, s.serverNonce,
                   s.serverCertificate, s.serverEndpoints, s.serverSoftwareCertificates, s.serverSignature,
                   s.maxRequestMessageSize)
  bool operator==(const CreateSessionResponse&) const = default;
};

// Needs no session, which makes it the way to learn a server's endpoints, certificates and login
// policies before choosing one.
struct GetEndpointsRequest {
  static constexpr std::uint32_t kEncodingId = 428;
  RequestHeader requestHeader;
  UaString endpointUrl;
  std::vector<UaString> localeIds;
  // Transport profiles to restrict the answer to; an empty list asks for all endpoints.
  std::vector<UaString> profileUris;
  ZORVIK_UA_FIELDS(s.requestHeader, s.endpointUrl, s.localeIds, s.profileUris)
  bool operator==(const GetEndpointsRequest&) const = default;
};

struct GetEndpointsResponse {
  static constexpr std::uint32_t kEncodingId = 431;
  ResponseHeader responseHeader;
  std::vector<EndpointDescription> endpoints;
  ZORVIK_UA_FIELDS(s.responseHeader, s.endpoints)
  bool operator==(const GetEndpointsResponse&) const = default;
};

// A user name with its password, enciphered for the server unless `encryptionAlgorithm` is null.
struct UserNameIdentityToken {
  static constexpr std::uint32_t kEncodingId = 324;
  // Copied from the UserTokenPolicy chosen, whose tokenType has to be UserName.
  UaString policyId;
  UaString userName;
  // When enciphered, the plain text holds the server's last nonce along with the password, so a
  // token built for one activation does not fit the next.
  ByteString password;
  UaString encryptionAlgorithm;
  ZORVIK_UA_FIELDS(s.policyId, s.userName, s.password, s.encryptionAlgorithm)
  bool operator==(const UserNameIdentityToken&) const = default;
};

// The identity of a session without a user, carried in an ExtensionObject.
struct AnonymousIdentityToken {
  // Even without a user this id is needed, as the ExtensionObject's typeId is how the server tells
  // the kinds of token apart.
  static constexpr std::uint32_t kEncodingId = 321;
  UaString policyId;
  ZORVIK_UA_FIELDS(s.policyId)
  bool operator==(const AnonymousIdentityToken&) const = default;
};

// Gives a created session its user. It can be sent again later to change the user or to carry the
// session over to a new channel, each time signed with the latest nonce.
struct ActivateSessionRequest {
  static constexpr std::uint32_t kEncodingId = 467;
  RequestHeader requestHeader;
  // Made over the server's certificate followed by its last nonce, from CreateSessionResponse or,
  // on a later activation, from ActivateSessionResponse.
  SignatureData clientSignature;
  std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
  std::vector<UaString> localeIds;
  // An AnonymousIdentityToken or UserNameIdentityToken wrapped by MakeExtensionObject.
  ExtensionObject userIdentityToken;
  // For tokens that prove a key of their own, such as a certificate; anonymous and user name
  // logins leave it empty.
  SignatureData userTokenSignature;
  ZORVIK_UA_FIELDS(s.requestHeader, s.clientSignature, s.clientSoftwareCertificates, s.localeIds,
                   s.userIdentityToken, s.userTokenSignature)
  bool operator==(const ActivateSessionRequest&) const = default;
};

struct ActivateSessionResponse {
  static constexpr std::uint32_t kEncodingId = 470;
  ResponseHeader responseHeader;
  // Replaces the nonce of CreateSessionResponse: the next activation has to sign this one.
  ByteString serverNonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.serverNonce, s.results, s.diagnosticInfos)
  bool operator==(const ActivateSessionResponse&) const = default;
};

struct CloseSessionRequest {
  static constexpr std::uint32_t kEncodingId = 473;
  RequestHeader requestHeader;
  // True ends the session's subscriptions with it; false leaves them on the server until their
  // lifetime runs out.
  bool deleteSubscriptions = true;
  ZORVIK_UA_FIELDS(s.requestHeader, s.deleteSubscriptions)
  bool operator==(const CloseSessionRequest&) const = default;
};

struct CloseSessionResponse {
  static constexpr std::uint32_t kEncodingId = 476;
  ResponseHeader responseHeader;
  ZORVIK_UA_FIELDS(s.responseHeader)
  bool operator==(const CloseSessionResponse&) const = default;
};

// --- Attributes ---

struct ReadValueId {
  // One attribute of one node. It serves reads and, as itemToMonitor, monitored items alike.
  NodeId nodeId;
  std::uint32_t attributeId = kAttributeValue;
  // Picks part of an array, such as "1:3" for the elements 1 to 3 counted from 0; null means the
  // whole value.
  UaString indexRange;
  // Null asks for the default encoding; a name applies to values that are structures.
  QualifiedName dataEncoding;
  ZORVIK_UA_FIELDS(s.nodeId, s.attributeId, s.indexRange, s.dataEncoding)
  bool operator==(const ReadValueId&) const = default;
};

struct ReadRequest {
  static constexpr std::uint32_t kEncodingId = 631;
  RequestHeader requestHeader;
  // In milliseconds, how old a cached value may be; 0 asks the server to read the source again.
  double maxAge = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<ReadValueId> nodesToRead;
  ZORVIK_UA_FIELDS(s.requestHeader, s.maxAge, s.timestampsToReturn, s.nodesToRead)
  bool operator==(const ReadRequest&) const = default;
};

// One result per entry of nodesToRead, in the same order. The node is not repeated, so position is
// the only link between the two.
struct ReadResponse {
  static constexpr std::uint32_t kEncodingId = 634;
  ResponseHeader responseHeader;
  // A node that could not be read still takes its place, with the reason in the status of its
  // DataValue.
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const ReadResponse&) const = default;
};

// Mirrors ReadValueId with a DataValue in place of the encoding, so a write can carry a status and
// timestamps too; servers may refuse those.
struct WriteValue {
  NodeId nodeId;
  std::uint32_t attributeId = kAttributeValue;
  UaString indexRange;
  DataValue value;
  ZORVIK_UA_FIELDS(s.nodeId, s.attributeId, s.indexRange, s.value)
  bool operator==(const WriteValue&) const = default;
};

struct WriteRequest {
  static constexpr std::uint32_t kEncodingId = 673;
  RequestHeader requestHeader;
  std::vector<WriteValue> nodesToWrite;
  ZORVIK_UA_FIELDS(s.requestHeader, s.nodesToWrite)
  bool operator==(const WriteRequest&) const = default;
};

// One status per entry of nodesToWrite, in the same order. The writes are independent: one that
// fails does not undo the others.
struct WriteResponse {
  static constexpr std::uint32_t kEncodingId = 676;
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const WriteResponse&) const = default;
};

// --- Browsing ---

struct ViewDescription {
  // A null id stands for the whole address space, so a view built by default restricts nothing.
  NodeId viewId;
  DateTime timestamp = 0;
  std::uint32_t viewVersion = 0;
  ZORVIK_UA_FIELDS(s.viewId, s.timestamp, s.viewVersion)
  bool operator==(const ViewDescription&) const = default;
};

// What to follow from one node. With its defaults it takes forward references and sets no filter
// on the class of the targets.
struct BrowseDescription {
  NodeId nodeId;
  BrowseDirection browseDirection = BrowseDirection::Forward;
  // References of this type are followed, and those of its subtypes when includeSubtypes is set; a
  // null id follows all types.
  NodeId referenceTypeId;
  bool includeSubtypes = true;
  // NodeClass bits combined with |; 0 lets every class through.
  std::uint32_t nodeClassMask = 0;
  // Chooses which members of ReferenceDescription the server fills. With 0 it leaves the names,
  // class and type out, and the decoded members then say nothing about the node.
  std::uint32_t resultMask = 0;
  ZORVIK_UA_FIELDS(s.nodeId, s.browseDirection, s.referenceTypeId, s.includeSubtypes, s.nodeClassMask, s.resultMask)
  bool operator==(const BrowseDescription&) const = default;
};

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  // Expanded, because the target may lie on another server or name its namespace by URI; it then
  // has to be resolved before it can be used as a plain NodeId.
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  NodeClass nodeClass = NodeClass::Unspecified;
  ExpandedNodeId typeDefinition;
  ZORVIK_UA_FIELDS(s.referenceTypeId, s.isForward, s.nodeId, s.browseName, s.displayName, s.nodeClass,
                   s.typeDefinition)
  bool operator==(const ReferenceDescription&) const = default;
};

// Used by BrowseResponse and BrowseNextResponse alike, so one loop can collect the references of
// both.
struct BrowseResult {
  StatusCode statusCode = kGood;
  // Not empty when the server held references back: pass it to BrowseNextRequest and go on until a
  // result comes without one. The server keeps resources for it meanwhile.
  ByteString continuationPoint;
  std::vector<ReferenceDescription> references;
  ZORVIK_UA_FIELDS(s.statusCode, s.continuationPoint, s.references)
  bool operator==(const BrowseResult&) const = default;
};

struct BrowseRequest {
  static constexpr std::uint32_t kEncodingId = 527;
  RequestHeader requestHeader;
  ViewDescription view;
  // Applies to each node, not to the request as a whole; 0 sets no limit, though the server may
  // still cut the list and give a continuation point.
  std::uint32_t requestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> nodesToBrowse;
  ZORVIK_UA_FIELDS(s.requestHeader, s.view, s.requestedMaxReferencesPerNode, s.nodesToBrowse)
  bool operator==(const BrowseRequest&) const = default;
};

struct BrowseResponse {
  static constexpr std::uint32_t kEncodingId = 530;
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const BrowseResponse&) const = default;
};

struct BrowseNextRequest {
  static constexpr std::uint32_t kEncodingId = 533;
  RequestHeader requestHeader;
  // True frees the continuation points without returning references, for a browse that is given up
  // early; false fetches the next part.
  bool releaseContinuationPoints = false;
  std::vector<ByteString> continuationPoints;
  ZORVIK_UA_FIELDS(s.requestHeader, s.releaseContinuationPoints, s.continuationPoints)
  bool operator==(const BrowseNextRequest&) const = default;
};

// One result per continuation point sent, in the same order. A result can carry a new point, which
// replaces the one used.
struct BrowseNextResponse {
  static constexpr std::uint32_t kEncodingId = 536;
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const BrowseNextResponse&) const = default;
};

// One step of a path: the references to follow and the browse name that the node at their end must
// have.
struct RelativePathElement {
  NodeId referenceTypeId;
  // True walks the reference backwards, from its target to its source.
  bool isInverse = false;
  bool includeSubtypes = true;
  QualifiedName targetName;
  ZORVIK_UA_FIELDS(s.referenceTypeId, s.isInverse, s.includeSubtypes, s.targetName)
  bool operator==(const RelativePathElement&) const = default;
};

struct RelativePath {
  std::vector<RelativePathElement> elements;
  ZORVIK_UA_FIELDS(s.elements)
  bool operator==(const RelativePath&) const = default;
};

struct BrowsePath {
  NodeId startingNode;
  RelativePath relativePath;
  ZORVIK_UA_FIELDS(s.startingNode, s.relativePath)
  bool operator==(const BrowsePath&) const = default;
};

// One node that a path leads to; since browse names need not be unique, a path can give several.
struct BrowsePathTarget {
  ExpandedNodeId targetId;
  // The first path element not followed, set when the path leaves for another server. A path
  // followed to its end gives the largest 32-bit value, 4294967295, and not 0.
  std::uint32_t remainingPathIndex = 0;
  ZORVIK_UA_FIELDS(s.targetId, s.remainingPathIndex)
  bool operator==(const BrowsePathTarget&) const = default;
};

// The outcome for one path; results match browsePaths by position.
struct BrowsePathResult {
  StatusCode statusCode = kGood;
  std::vector<BrowsePathTarget> targets;
  ZORVIK_UA_FIELDS(s.statusCode, s.targets)
  bool operator==(const BrowsePathResult&) const = default;
};

// Finds node ids from names, many paths in one call, where browsing would take a round trip per
// level.
struct TranslateBrowsePathsToNodeIdsRequest {
  static constexpr std::uint32_t kEncodingId = 554;
  RequestHeader requestHeader;
  std::vector<BrowsePath> browsePaths;
  ZORVIK_UA_FIELDS(s.requestHeader, s.browsePaths)
  bool operator==(const TranslateBrowsePathsToNodeIdsRequest&) const = default;
};

struct TranslateBrowsePathsToNodeIdsResponse {
  static constexpr std::uint32_t kEncodingId = 557;
  ResponseHeader responseHeader;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const TranslateBrowsePathsToNodeIdsResponse&) const = default;
};

// --- Methods ---

struct CallMethodRequest {
  // The object the method is called on; methodId alone does not say which one when several objects
  // share the method.
  NodeId objectId;
  NodeId methodId;
  // Matched with the method's declared arguments by position, so order, number and types have to
  // agree.
  std::vector<Variant> inputArguments;
  ZORVIK_UA_FIELDS(s.objectId, s.methodId, s.inputArguments)
  bool operator==(const CallMethodRequest&) const = default;
};

// Three levels of outcome meet here: the service result in the header, statusCode for this one
// call, and inputArgumentResults, which show which argument was refused.
struct CallMethodResult {
  StatusCode statusCode = kGood;
  std::vector<StatusCode> inputArgumentResults;
  std::vector<DiagnosticInfo> inputArgumentDiagnosticInfos;
  std::vector<Variant> outputArguments;
  ZORVIK_UA_FIELDS(s.statusCode, s.inputArgumentResults, s.inputArgumentDiagnosticInfos, s.outputArguments)
  bool operator==(const CallMethodResult&) const = default;
};

// Several calls in one message; each gets its own CallMethodResult at the same position.
struct CallRequest {
  static constexpr std::uint32_t kEncodingId = 712;
  RequestHeader requestHeader;
  std::vector<CallMethodRequest> methodsToCall;
  ZORVIK_UA_FIELDS(s.requestHeader, s.methodsToCall)
  bool operator==(const CallRequest&) const = default;
};

struct CallResponse {
  static constexpr std::uint32_t kEncodingId = 715;
  ResponseHeader responseHeader;
  std::vector<CallMethodResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const CallResponse&) const = default;
};

// --- Subscriptions ---

struct CreateSubscriptionRequest {
  static constexpr std::uint32_t kEncodingId = 787;
  RequestHeader requestHeader;
  // In milliseconds. The three requested values are proposals; the ones in force come back as
  // revised values.
  double requestedPublishingInterval = 0;
  // How many publishing intervals may pass without a PublishRequest from the client before the
  // server deletes the subscription. At 500 ms, a count of 60 allows 30 seconds. It has to be at
  // least three times the keep-alive count.
  std::uint32_t requestedLifetimeCount = 0;
  // How many intervals without news pass before the server sends an empty notification, to show
  // that the subscription lives.
  std::uint32_t requestedMaxKeepAliveCount = 0;
  // 0 sets no limit; otherwise the rest follows in later responses, announced by
  // moreNotifications.
  std::uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  std::uint8_t priority = 0;
  ZORVIK_UA_FIELDS(s.requestHeader, s.requestedPublishingInterval, s.requestedLifetimeCount,
                   s.requestedMaxKeepAliveCount, s.maxNotificationsPerPublish, s.publishingEnabled, s.priority)
  bool operator==(const CreateSubscriptionRequest&) const = default;
};

// The client has to time its keep-alive watch and its publish requests by the revised values,
// since the server may have changed any of them.
struct CreateSubscriptionResponse {
  static constexpr std::uint32_t kEncodingId = 790;
  ResponseHeader responseHeader;
  // Needed by the services that change the subscription or its items, and found again in
  // PublishResponse.
  std::uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  ZORVIK_UA_FIELDS(s.responseHeader, s.subscriptionId, s.revisedPublishingInterval, s.revisedLifetimeCount,
                   s.revisedMaxKeepAliveCount)
  bool operator==(const CreateSubscriptionResponse&) const = default;
};

// Sends the full set of settings again, changed or not. publishingEnabled is not among them: that
// is SetPublishingModeRequest's part.
struct ModifySubscriptionRequest {
  static constexpr std::uint32_t kEncodingId = 793;
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  double requestedPublishingInterval = 0;
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  std::uint8_t priority = 0;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionId, s.requestedPublishingInterval, s.requestedLifetimeCount,
                   s.requestedMaxKeepAliveCount, s.maxNotificationsPerPublish, s.priority)
  bool operator==(const ModifySubscriptionRequest&) const = default;
};

struct ModifySubscriptionResponse {
  static constexpr std::uint32_t kEncodingId = 796;
  ResponseHeader responseHeader;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  ZORVIK_UA_FIELDS(s.responseHeader, s.revisedPublishingInterval, s.revisedLifetimeCount, s.revisedMaxKeepAliveCount)
  bool operator==(const ModifySubscriptionResponse&) const = default;
};

// One flag for all the subscriptions listed; those to be switched the other way need a second
// request.
struct SetPublishingModeRequest {
  static constexpr std::uint32_t kEncodingId = 799;
  RequestHeader requestHeader;
  bool publishingEnabled = true;
  std::vector<std::uint32_t> subscriptionIds;
  ZORVIK_UA_FIELDS(s.requestHeader, s.publishingEnabled, s.subscriptionIds)
  bool operator==(const SetPublishingModeRequest&) const = default;
};

// The answer of the services that give one status per item.
struct StatusResultsResponse {
  // Results stand in the order of the ids in the request. This base has no encoding id, so it is
  // not UaEncodable by itself; the types derived from it are.
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const StatusResultsResponse&) const = default;
};

// Adds only its id: the members, their field list and the comparison are the base's.
struct SetPublishingModeResponse : StatusResultsResponse {
  static constexpr std::uint32_t kEncodingId = 802;
};

// Also ends the monitored items of these subscriptions, so their client handles are free to be
// used again.
struct DeleteSubscriptionsRequest {
  static constexpr std::uint32_t kEncodingId = 847;
  RequestHeader requestHeader;
  std::vector<std::uint32_t> subscriptionIds;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionIds)
  bool operator==(const DeleteSubscriptionsRequest&) const = default;
};

struct DeleteSubscriptionsResponse : StatusResultsResponse {
  static constexpr std::uint32_t kEncodingId = 850;
};

// --- Monitored items ---

struct MonitoringParameters {
  // Chosen by the client and sent back with each value or event: it is what leads a notification
  // to its item, so it should be unique within the subscription.
  std::uint32_t clientHandle = 0;
  // In milliseconds. 0 asks for the fastest rate the server has, and a negative value for the
  // subscription's publishing interval.
  double samplingInterval = 0;
  // An EventFilter when events are monitored, made with MakeExtensionObject; left empty, a data
  // item reports by the server's default rule.
  ExtensionObject filter;
  // With 1 only the latest value survives between two publishes; a longer queue keeps the values
  // sampled in between.
  std::uint32_t queueSize = 1;
  // On a full queue, true drops the oldest value to make room and false overwrites the newest.
  bool discardOldest = true;
  ZORVIK_UA_FIELDS(s.clientHandle, s.samplingInterval, s.filter, s.queueSize, s.discardOldest)
  bool operator==(const MonitoringParameters&) const = default;
};

// The items of one request may differ in all of this; only the subscription and the timestamps are
// shared, in CreateMonitoredItemsRequest.
struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::Reporting;
  MonitoringParameters requestedParameters;
  ZORVIK_UA_FIELDS(s.itemToMonitor, s.monitoringMode, s.requestedParameters)
  bool operator==(const MonitoredItemCreateRequest&) const = default;
};

struct MonitoredItemCreateResult {
  // To be checked item by item: when it is bad, no item exists and the id after it means nothing.
  StatusCode statusCode = kGood;
  // The server's id, used to modify or delete the item, while notifications carry the client's own
  // clientHandle.
  std::uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  ZORVIK_UA_FIELDS(s.statusCode, s.monitoredItemId, s.revisedSamplingInterval, s.revisedQueueSize, s.filterResult)
  bool operator==(const MonitoredItemCreateResult&) const = default;
};

struct CreateMonitoredItemsRequest {
  static constexpr std::uint32_t kEncodingId = 751;
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionId, s.timestampsToReturn, s.itemsToCreate)
  bool operator==(const CreateMonitoredItemsRequest&) const = default;
};

// Results follow the order of itemsToCreate and do not repeat the client handle, so position ties
// a new monitoredItemId to its item.
struct CreateMonitoredItemsResponse {
  static constexpr std::uint32_t kEncodingId = 754;
  ResponseHeader responseHeader;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const CreateMonitoredItemsResponse&) const = default;
};

// Replaces the parameters as a whole, clientHandle included: a handle left at 0 here would give
// the item's later notifications the handle 0.
struct MonitoredItemModifyRequest {
  std::uint32_t monitoredItemId = 0;
  MonitoringParameters requestedParameters;
  ZORVIK_UA_FIELDS(s.monitoredItemId, s.requestedParameters)
  bool operator==(const MonitoredItemModifyRequest&) const = default;
};

// Like the creation result but without the id, which does not change.
struct MonitoredItemModifyResult {
  StatusCode statusCode = kGood;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  ZORVIK_UA_FIELDS(s.statusCode, s.revisedSamplingInterval, s.revisedQueueSize, s.filterResult)
  bool operator==(const MonitoredItemModifyResult&) const = default;
};

// timestampsToReturn is set anew for the items listed, so it has to be given even when only a
// sampling interval changes.
struct ModifyMonitoredItemsRequest {
  static constexpr std::uint32_t kEncodingId = 763;
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<MonitoredItemModifyRequest> itemsToModify;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionId, s.timestampsToReturn, s.itemsToModify)
  bool operator==(const ModifyMonitoredItemsRequest&) const = default;
};

struct ModifyMonitoredItemsResponse {
  static constexpr std::uint32_t kEncodingId = 766;
  ResponseHeader responseHeader;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.results, s.diagnosticInfos)
  bool operator==(const ModifyMonitoredItemsResponse&) const = default;
};

// One mode for all the items listed, which have to belong to the one subscription named.
struct SetMonitoringModeRequest {
  static constexpr std::uint32_t kEncodingId = 769;
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  MonitoringMode monitoringMode = MonitoringMode::Reporting;
  std::vector<std::uint32_t> monitoredItemIds;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionId, s.monitoringMode, s.monitoredItemIds)
  bool operator==(const SetMonitoringModeRequest&) const = default;
};

struct SetMonitoringModeResponse : StatusResultsResponse {
  static constexpr std::uint32_t kEncodingId = 772;
};

struct DeleteMonitoredItemsRequest {
  static constexpr std::uint32_t kEncodingId = 781;
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  std::vector<std::uint32_t> monitoredItemIds;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionId, s.monitoredItemIds)
  bool operator==(const DeleteMonitoredItemsRequest&) const = default;
};

struct DeleteMonitoredItemsResponse : StatusResultsResponse {
  static constexpr std::uint32_t kEncodingId = 784;
};

// --- Event filter ---

struct SimpleAttributeOperand {
  static constexpr std::uint32_t kEncodingId = 603;
  // The event type at which browsePath starts; the field is then found by following the browse
  // names down from it.
  NodeId typeDefinitionId;
  std::vector<QualifiedName> browsePath;
  // The value of the field by default; an empty browsePath with another attribute addresses the
  // event's node itself.
  std::uint32_t attributeId = kAttributeValue;
  UaString indexRange;
  ZORVIK_UA_FIELDS(s.typeDefinitionId, s.browsePath, s.attributeId, s.indexRange)
  bool operator==(const SimpleAttributeOperand&) const = default;
};

struct ContentFilterElement {
  FilterOperator filterOperator = FilterOperator::Equals;
  // Operands are structures of their own (element, literal, attribute operands).
  std::vector<ExtensionObject> filterOperands;
  ZORVIK_UA_FIELDS(s.filterOperator, s.filterOperands)
  bool operator==(const ContentFilterElement&) const = default;
};

// A tree laid out as a list: the first element is the root, and an operand refers to another
// element by its index, which has to be higher than its own. No elements means no condition.
struct ContentFilter {
  std::vector<ContentFilterElement> elements;
  ZORVIK_UA_FIELDS(s.elements)
  bool operator==(const ContentFilter&) const = default;
};

// What an event subscription asks for: selectClauses choose the fields to send, whereClause the
// events to send them for.
struct EventFilter {
  static constexpr std::uint32_t kEncodingId = 727;
  // The order matters beyond this message: EventFieldList::eventFields holds the values in the
  // same order and without names.
  std::vector<SimpleAttributeOperand> selectClauses;
  ContentFilter whereClause;
  ZORVIK_UA_FIELDS(s.selectClauses, s.whereClause)
  bool operator==(const EventFilter&) const = default;
};

// --- Publishing ---

struct SubscriptionAcknowledgement {
  // Tells the server that a notification arrived and need not be kept for RepublishRequest any
  // longer. Both numbers are needed, as sequence numbers are counted per subscription.
  std::uint32_t subscriptionId = 0;
  std::uint32_t sequenceNumber = 0;
  ZORVIK_UA_FIELDS(s.subscriptionId, s.sequenceNumber)
  bool operator==(const SubscriptionAcknowledgement&) const = default;
};

// One publish of a subscription. Empty notificationData makes it a keep-alive.
struct NotificationMessage {
  // Goes up by one with each message that holds data, so a gap shows a lost one. A keep-alive
  // carries the number that the next such message will have and is not acknowledged.
  std::uint32_t sequenceNumber = 0;
  DateTime publishTime = 0;
  // Each a DataChangeNotification, EventNotificationList or StatusChangeNotification.
  std::vector<ExtensionObject> notificationData;
  ZORVIK_UA_FIELDS(s.sequenceNumber, s.publishTime, s.notificationData)
  bool operator==(const NotificationMessage&) const = default;
};

// A value without its node: clientHandle, set in MonitoringParameters, is the only way back to the
// item. One item can occur several times in a message when its queue held several values.
struct MonitoredItemNotification {
  std::uint32_t clientHandle = 0;
  DataValue value;
  ZORVIK_UA_FIELDS(s.clientHandle, s.value)
  bool operator==(const MonitoredItemNotification&) const = default;
};

struct DataChangeNotification {
  static constexpr std::uint32_t kEncodingId = 811;
  std::vector<MonitoredItemNotification> monitoredItems;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.monitoredItems, s.diagnosticInfos)
  bool operator==(const DataChangeNotification&) const = default;
};

struct EventFieldList {
  std::uint32_t clientHandle = 0;
  // One value per select clause, in that order; a field the event does not have comes as a null
  // Variant and keeps its place.
  std::vector<Variant> eventFields;
  ZORVIK_UA_FIELDS(s.clientHandle, s.eventFields)
  bool operator==(const EventFieldList&) const = default;
};

struct EventNotificationList {
  static constexpr std::uint32_t kEncodingId = 916;
  std::vector<EventFieldList> events;
  ZORVIK_UA_FIELDS(s.events)
  bool operator==(const EventNotificationList&) const = default;
};

// About the subscription itself and not an item, for instance that its lifetime ran out; after
// that the subscription has to be created again.
struct StatusChangeNotification {
  static constexpr std::uint32_t kEncodingId = 820;
  StatusCode status = kGood;
  DiagnosticInfo diagnosticInfo;
  ZORVIK_UA_FIELDS(s.status, s.diagnosticInfo)
  bool operator==(const StatusChangeNotification&) const = default;
};

// Names no subscription: the server holds the request until one of the session's subscriptions has
// something to send. A client therefore keeps some of them waiting and sends a new one for each
// answered.
struct PublishRequest {
  static constexpr std::uint32_t kEncodingId = 826;
  RequestHeader requestHeader;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionAcknowledgements)
  bool operator==(const PublishRequest&) const = default;
};

struct PublishResponse {
  static constexpr std::uint32_t kEncodingId = 829;
  ResponseHeader responseHeader;
  std::uint32_t subscriptionId = 0;
  // The messages the server still holds for repeating; a missing number is worth a
  // RepublishRequest only if it is listed here.
  std::vector<std::uint32_t> availableSequenceNumbers;
  // True when more is ready than fitted into this message.
  bool moreNotifications = false;
  NotificationMessage notificationMessage;
  // One status per acknowledgement in the request answered, in its order; these say nothing about
  // the notifications in this response.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
  ZORVIK_UA_FIELDS(s.responseHeader, s.subscriptionId, s.availableSequenceNumbers, s.moreNotifications,
                   s.notificationMessage, s.results, s.diagnosticInfos)
  bool operator==(const PublishResponse&) const = default;
};

// Asks for one message again after a gap in the sequence numbers; a message the server no longer
// holds gives a bad service result.
struct RepublishRequest {
  static constexpr std::uint32_t kEncodingId = 832;
  RequestHeader requestHeader;
  std::uint32_t subscriptionId = 0;
  std::uint32_t retransmitSequenceNumber = 0;
  ZORVIK_UA_FIELDS(s.requestHeader, s.subscriptionId, s.retransmitSequenceNumber)
  bool operator==(const RepublishRequest&) const = default;
};

struct RepublishResponse {
  static constexpr std::uint32_t kEncodingId = 835;
  ResponseHeader responseHeader;
  NotificationMessage notificationMessage;
  ZORVIK_UA_FIELDS(s.responseHeader, s.notificationMessage)
  bool operator==(const RepublishResponse&) const = default;
};

// A structure with an encoding id, ready for a service message or an ExtensionObject.
template <typename T>
concept UaEncodable = UaStructure<T> && requires { T::kEncodingId; };

// Every answer a server can give to the requests above.
using ServiceResponse =
    std::variant<ServiceFault, OpenSecureChannelResponse, CloseSecureChannelResponse, CreateSessionResponse,
                 ActivateSessionResponse, CloseSessionResponse, ReadResponse, WriteResponse, BrowseResponse,
                 BrowseNextResponse, TranslateBrowsePathsToNodeIdsResponse, CallResponse, CreateSubscriptionResponse,
                 ModifySubscriptionResponse, SetPublishingModeResponse, DeleteSubscriptionsResponse,
                 CreateMonitoredItemsResponse, ModifyMonitoredItemsResponse, SetMonitoringModeResponse,
                 DeleteMonitoredItemsResponse, PublishResponse, RepublishResponse>;

using Notification = std::variant<DataChangeNotification, EventNotificationList, StatusChangeNotification>;

// The body of a service message: the encoding id, then the structure.
template <UaEncodable T>
std::vector<std::uint8_t> EncodeServiceMessage(const T& message, StatusCode& status, const UaLimits& limits = {}) {
  // The encoder remembers a failure until Status() is asked, so one check after both writes is
  // enough. The bytes are returned either way and count only when `status` is kGood.
  UaEncoder e(limits);
  UaWrite(e, NodeId::Numeric(0, T::kEncodingId));
  UaWrite(e, message);
  status = e.Status();
  return e.TakeBytes();
}

// The message must be a T: another encoding id gives BadDataTypeIdUnknown.
template <UaEncodable T>
StatusCode DecodeServiceMessage(std::span<const std::uint8_t> body, T& message, const UaLimits& limits = {}) {
  return UaGuardedDecode([&] {
    UaDecoder d(body, limits);
    NodeId id;
    UaRead(d, id);
    // Compared only when the id could be read; otherwise the decoder's own error is reported
    // below, and not a wrong type.
    if (d.Ok() && id != NodeId::Numeric(0, T::kEncodingId)) return kBadDataTypeIdUnknown;
    UaRead(d, message);
    // Bytes after the structure make the message malformed; an earlier error is kept and not
    // replaced by this one.
    if (d.Ok() && d.Remaining() != 0) d.Fail(kBadDecodingError);
    return d.Status();
  });
}

// Any response, by the encoding id it begins with; an id that is no response gives
// BadUnknownResponse.
StatusCode DecodeServiceResponse(std::span<const std::uint8_t> body, ServiceResponse& response,
                                 const UaLimits& limits = {});

// The inverse of DecodeExtensionObject. The object is returned filled in even when encoding
// failed, so `status` has to be checked before it is sent.
template <UaEncodable T>
ExtensionObject MakeExtensionObject(const T& value, StatusCode& status, const UaLimits& limits = {}) {
  ExtensionObject object;
  object.typeId = NodeId::Numeric(0, T::kEncodingId);
  object.encoding = ExtensionObject::Encoding::Binary;
  const std::vector<std::uint8_t> body = UaEncode(value, status, limits);
  object.body.assign(body.begin(), body.end());
  return object;
}

// The body of an ExtensionObject as a T, one nesting level below `depth`. An object of
// another type or encoding gives BadDataTypeIdUnknown.
template <UaEncodable T>
StatusCode DecodeExtensionObject(const ExtensionObject& object, T& value, const UaLimits& limits = {},
                                 std::uint32_t depth = 0) {
  if (object.encoding != ExtensionObject::Encoding::Binary || object.typeId != NodeId::Numeric(0, T::kEncodingId)) {
    return kBadDataTypeIdUnknown;
  }
  return UaGuardedDecode([&] {
    // Starts counting at `depth`, so that objects inside objects share one nesting limit instead
    // of each beginning again at 0.
    UaDecoder d({reinterpret_cast<const std::uint8_t*>(object.body.data()), object.body.size()}, limits, depth);
    if (!d.Enter()) return d.Status();
    UaRead(d, value);
    d.Leave();
    if (d.Ok() && d.Remaining() != 0) d.Fail(kBadDecodingError);
    return d.Status();
  });
}

// The result of an answer that is either a T or a ServiceFault: the response's service result,
// the fault's code (a fault that claims success is no answer), or why neither decoded.
template <UaEncodable T>
StatusCode DecodeServiceAnswer(std::span<const std::uint8_t> body, T& response, const UaLimits& limits = {}) {
  // `status` says only whether the body decoded as a T; what the server thought of the call is in
  // the header and may be bad even when this is kGood.
  const StatusCode status = DecodeServiceMessage(body, response, limits);
  if (status == kGood) return response.responseHeader.serviceResult;
  // Only another encoding id leads to the second attempt. A T that is cut short keeps its own
  // error, and is not tried as a fault.
  if (status != kBadDataTypeIdUnknown) return status;
  ServiceFault fault;
  // Reads the same body again from its first byte, id included. When that is no fault either, the
  // result is kBadDataTypeIdUnknown.
  const StatusCode faultStatus = DecodeServiceMessage(body, fault, limits);
  if (faultStatus != kGood) return faultStatus;
  return IsBad(fault.responseHeader.serviceResult) ? fault.responseHeader.serviceResult : kBadUnknownResponse;
}

// One entry of a NotificationMessage's data.
StatusCode DecodeNotification(const ExtensionObject& object, Notification& notification, const UaLimits& limits = {});

}  // namespace zorvik::opcua
