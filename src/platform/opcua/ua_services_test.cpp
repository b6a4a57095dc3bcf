#include "platform/opcua/ua_services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <typeinfo>

#include "platform/opcua/ua_test_support.h"

namespace zorvik::opcua {
namespace {

using testing::Hex;
using testing::RandomFiller;
using testing::ToHex;

template <typename... T>
struct TypeList {};

using Requests =
    TypeList<OpenSecureChannelRequest, CloseSecureChannelRequest, CreateSessionRequest, ActivateSessionRequest,
             CloseSessionRequest, ReadRequest, WriteRequest, BrowseRequest, BrowseNextRequest,
             TranslateBrowsePathsToNodeIdsRequest, CallRequest, CreateSubscriptionRequest, ModifySubscriptionRequest,
             SetPublishingModeRequest, DeleteSubscriptionsRequest, CreateMonitoredItemsRequest,
             ModifyMonitoredItemsRequest, SetMonitoringModeRequest, DeleteMonitoredItemsRequest, PublishRequest,
             RepublishRequest, AnonymousIdentityToken, EventFilter, SimpleAttributeOperand, DataChangeNotification,
             EventNotificationList, StatusChangeNotification>;

// A response also comes back through the decoder that tells responses apart by their id.
template <typename T, bool kAsResponse = false>
void RoundTrip(RandomFiller& filler) {
  SCOPED_TRACE(typeid(T).name());
  for (int i = 0; i < 20; ++i) {
    T message;
    filler.Fill(message);
    StatusCode status = kBadUnexpectedError;
    const std::vector<std::uint8_t> body = EncodeServiceMessage(message, status);
    ASSERT_EQ(status, kGood);
    T back;
    ASSERT_EQ(DecodeServiceMessage(body, back), kGood);
    ASSERT_TRUE(back == message);
    if constexpr (kAsResponse) {
      ServiceResponse response;
      ASSERT_EQ(DecodeServiceResponse(body, response), kGood);
      ASSERT_TRUE(std::holds_alternative<T>(response));
      ASSERT_TRUE(std::get<T>(response) == message);
    }
  }
}

template <typename... T>
void RoundTripAll(TypeList<T...>, RandomFiller& filler) {
  (RoundTrip<T>(filler), ...);
}

template <std::size_t... Index>
void ResponseRoundTripAll(RandomFiller& filler, std::index_sequence<Index...>) {
  (RoundTrip<std::variant_alternative_t<Index, ServiceResponse>, true>(filler), ...);
}

TEST(UaServices, EveryStructureWithRandomFieldsMakesARoundTrip) {
  RandomFiller filler(11);
  RoundTripAll(Requests{}, filler);
  ResponseRoundTripAll(filler, std::make_index_sequence<std::variant_size_v<ServiceResponse>>());
}

TEST(UaServices, AReadRequestHasItsBytes) {
  ReadRequest request;
  request.requestHeader.requestHandle = 1;
  request.requestHeader.timeoutHint = 1000;
  request.timestampsToReturn = TimestampsToReturn::Both;
  request.nodesToRead.push_back(ReadValueId{NodeId::Numeric(0, 2258), kAttributeValue, std::nullopt, {}});
  StatusCode status = kBadUnexpectedError;
  EXPECT_EQ(ToHex(EncodeServiceMessage(request, status)),
            ToHex(Hex("01 00 77 02"                      // ReadRequest 631
                      "00 00"                            // authentication token
                      "00 00 00 00 00 00 00 00"          // timestamp
                      "01 00 00 00 00 00 00 00"          // request handle, diagnostics
                      "FF FF FF FF"                      // audit entry
                      "E8 03 00 00"                      // timeout hint
                      "00 00 00"                         // additional header
                      "00 00 00 00 00 00 00 00"          // max age
                      "02 00 00 00"                      // both time stamps
                      "01 00 00 00 01 00 D2 08 0D 00 00 00 FF FF FF FF 00 00 FF FF FF FF")));
  EXPECT_EQ(status, kGood);
}

TEST(UaServices, UnknownAndMismatchedIdsAreRefused) {
  ServiceResponse response;
  EXPECT_EQ(DecodeServiceResponse(Hex("01 00 77 02"), response), kBadUnknownResponse);  // a request's id
  EXPECT_EQ(DecodeServiceResponse(Hex("03 00 00 01 00 00 00 41"), response), kBadUnknownResponse);
  EXPECT_EQ(DecodeServiceResponse(Hex("01 00"), response), kBadDecodingError);
  ReadResponse read;
  EXPECT_EQ(DecodeServiceMessage(Hex("01 00 34 03"), read), kBadDataTypeIdUnknown);  // a notification
  EXPECT_EQ(DecodeServiceMessage(Hex("01 00 7A 02 00"), read), kBadDecodingError);    // truncated header
}

TEST(UaServices, NotificationsAreReadFromTheirExtensionObjects) {
  DataChangeNotification change;
  DataValue value;
  value.value = Variant::Scalar(BuiltinType::Double, 2.5);
  change.monitoredItems.push_back({7, value});
  StatusCode status = kBadUnexpectedError;
  PublishResponse publish;
  publish.subscriptionId = 3;
  publish.notificationMessage.notificationData.push_back(MakeExtensionObject(change, status));
  ASSERT_EQ(status, kGood);
  publish.notificationMessage.notificationData.push_back(
      MakeExtensionObject(StatusChangeNotification{kBadDecodingError, {}}, status));
  publish.notificationMessage.notificationData.push_back(
      ExtensionObject{NodeId::Numeric(0, 9999), ExtensionObject::Encoding::Binary, "??"});

  ServiceResponse response;
  ASSERT_EQ(DecodeServiceResponse(EncodeServiceMessage(publish, status), response), kGood);
  const auto& data = std::get<PublishResponse>(response).notificationMessage.notificationData;
  ASSERT_EQ(data.size(), 3u);
  Notification notification;
  ASSERT_EQ(DecodeNotification(data[0], notification), kGood);
  EXPECT_TRUE(std::get<DataChangeNotification>(notification) == change);
  ASSERT_EQ(DecodeNotification(data[1], notification), kGood);
  EXPECT_EQ(std::get<StatusChangeNotification>(notification).status, kBadDecodingError);
  EXPECT_EQ(DecodeNotification(data[2], notification), kBadDataTypeIdUnknown);
  // The unknown body stays as it came.
  EXPECT_EQ(data[2].body, "??");
}

TEST(UaServices, TheAnonymousIdentityTokenTravelsInAnExtensionObject) {
  StatusCode status = kBadUnexpectedError;
  const ExtensionObject token = MakeExtensionObject(AnonymousIdentityToken{"anonymous"}, status);
  ASSERT_EQ(status, kGood);
  UaEncoder e;
  UaWrite(e, token);
  EXPECT_EQ(ToHex(e.Bytes()), ToHex(Hex("01 00 41 01 01 0D 00 00 00 09 00 00 00 61 6E 6F 6E 79 6D 6F 75 73")));
  AnonymousIdentityToken back;
  EXPECT_EQ(DecodeExtensionObject(token, back), kGood);
  EXPECT_EQ(back.policyId, "anonymous");
}

// The publish response of the fuzz corpus was written byte by byte apart from this encoder.
TEST(UaServices, AHandWrittenPublishResponseDecodes) {
  std::ifstream file(ZORVIK_TESTDATA_DIR "/fuzz/ua_decoder/response_publish", std::ios::binary);
  const std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(seed.size(), 1u);
  ServiceResponse response;
  ASSERT_EQ(DecodeServiceResponse(std::span(seed).subspan(1), response), kGood);
  const PublishResponse& publish = std::get<PublishResponse>(response);
  EXPECT_EQ(publish.subscriptionId, 3u);
  EXPECT_EQ(publish.availableSequenceNumbers, std::vector<std::uint32_t>{5});
  ASSERT_EQ(publish.notificationMessage.notificationData.size(), 1u);
  Notification notification;
  ASSERT_EQ(DecodeNotification(publish.notificationMessage.notificationData[0], notification), kGood);
  const auto& items = std::get<DataChangeNotification>(notification).monitoredItems;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].clientHandle, 7u);
  EXPECT_EQ(std::get<double>(items[0].value.value->elements[0]), 2.5);
  EXPECT_EQ(items[0].value.sourceTimestamp, 1);
  EXPECT_EQ(std::get<UaString>(items[1].value.value->elements[0]), "text");
}

}  // namespace
}  // namespace zorvik::opcua
