// Tag integration: the project's integration connections, through which the communication URL
// of a tag names a data source of another kind than a driver or an OPC server.
//
// Contract:
// - RegisterTagIntegrationModule registers the built-in module "Morbel.dll"; its entry
//   "TagIntegrationGetInstance" (TagIntegrationGetInstanceFn) returns the one instance of the
//   process, never null.
// - The connections are those the open project declares in its project file: [TagIntegration]
//   Connections holds their names, separated by commas; section "TagIntegration <name>" holds
//   a connection's Kind (the scheme number of its URLs) and its properties. Without an open
//   project, or for a name not declared, FindConnection gives null.
// - FindConnection compares names without regard to case and reads the project file as it is
//   at the call, so a changed project is seen at once. It is thread-safe: URLs are parsed on
//   the driver tasks' and the OPC clients' threads. A connection it gave stays valid for as
//   long as its holder keeps it.
// - Property(number) gives the text of a numbered property (kPropertyKeys) and an empty text
//   for any other number.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik {

// The project-file key of each numbered property of a connection.
inline constexpr std::pair<int, std::u16string_view> kPropertyKeys[] = {
    {3, u"Driver"}, {4, u"Station"}, {5, u"Server"}, {6, u"Text"},   {7, u"Number"},
    {19, u"Value1"}, {20, u"Value2"}, {21, u"Real"},  {22, u"Value3"},
};

class ITagIntegrationConnection {
 public:
  virtual ~ITagIntegrationConnection() = default;
  virtual std::u16string Property(int number) const = 0;
  // The scheme number of the connection's URLs (0 when the project gives none).
  virtual int Kind() const = 0;
};

class ITagIntegration {
 public:
  virtual ~ITagIntegration() = default;
  virtual std::shared_ptr<const ITagIntegrationConnection> FindConnection(std::u16string_view name) const = 0;
};

using TagIntegrationGetInstanceFn = ITagIntegration*();

void RegisterTagIntegrationModule();

}  // namespace zorvik
