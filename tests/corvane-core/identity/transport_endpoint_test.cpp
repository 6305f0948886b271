/*
 * Checks the JSON, display and compact forms of TransportEndpoint, which holds one of Uds, Tcp or
 * MeshRelay. parse_transport_endpoint takes either an object whose "transport" member names the
 * variant or an array that begins with that name, and its errors carry a message and a position.
 * The first tests pin accepted shapes and exact error texts. The later ones pin what is written
 * and feed it back through the readers, so a change to a writer or a reader alone breaks the round
 * trip.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/identity/transport_endpoint.hpp"

namespace corvane::core::identity {
namespace {

using Uds = TransportEndpoint::Uds;
using Tcp = TransportEndpoint::Tcp;
using MeshRelay = TransportEndpoint::MeshRelay;

// The tag may stand anywhere in an object, even last, so what a field means is not settled until
// the tag has been seen. Members that the chosen variant does not have are skipped whatever their
// type: "path":5 would be an error for uds but does no harm to tcp. In an array the tag must come
// first and the fields follow in fixed order.
TEST(TransportEndpoint, ReadsObjectAndArrayShapes) {
  const TransportEndpoint tcp{Tcp{"127.0.0.1", 9000}};
  struct Case {
    std::string json;
    TransportEndpoint expected;
  };
  const Case cases[] = {
      {R"({"transport":"tcp","host":"127.0.0.1","port":9000})", tcp},
      {R"({"port":9000,"transport":"tcp","host":"127.0.0.1"})", tcp},
      {R"({"host":"127.0.0.1","port":9000,"transport":"tcp"})", tcp},
      {R"({"host":"127.0.0.1","note":{"any":[1,null]},"port":9000,"transport":"tcp","path":5})", tcp},
      {" \n\t[\"tcp\", \"127.0.0.1\", 9000]\r\n ", tcp},
      {R"({"transport":"tcp","host":"","port":0})", TransportEndpoint{Tcp{"", 0}}},
      {R"({"transport":"tcp","host":"h","port":65535})", TransportEndpoint{Tcp{"h", 65535}}},
      {R"({"transport":"uds","path":"/run/x.sock"})", TransportEndpoint{Uds{"/run/x.sock"}}},
      // The fields of other variants are ignored.
      {R"({"host":"h","port":1,"transport":"uds","path":"/p"})", TransportEndpoint{Uds{"/p"}}},
      {R"(["uds","/p"])", TransportEndpoint{Uds{"/p"}}},
      {R"({"capability":"c","transport":"mesh_relay","peer_id":"p"})", TransportEndpoint{MeshRelay{"p", "c"}}},
      {R"(["mesh_relay","p","c"])", TransportEndpoint{MeshRelay{"p", "c"}}},
      {R"({"transport":"uds","path":"caf\u00e9 \ud83d\ude00"})", TransportEndpoint{Uds{"caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) {
    auto e = parse_transport_endpoint(c.json);
    // The streamed part runs only when the assertion fails, so error() is never called on a good
    // result.
    ASSERT_TRUE(e.has_value()) << c.json << ": " << e.error().to_string();
    EXPECT_EQ(*e, c.expected) << c.json;
  }
}

// Compares message(), the text without its position. Callers may see these texts, so even a change
// of wording fails here.
TEST(TransportEndpoint, RefusesMalformedInputWithTheReaderTexts) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A port of the wrong JSON type is an "invalid type", while an integer outside u16, such as -1
  // or 65536, is an "invalid value". The number 9000.0 is refused although it is whole. A repeated
  // tag or field is an error even when both values agree. In the array form the length leaves out
  // the tag: ["tcp","h"] has length 1 of the 2 needed, and ["tcp","h",1,2,3] has length 4. An
  // empty array lacks its tag, so it reports the missing field and not a length.
  const Case cases[] = {
      // Neither object nor array.
      {R"("tcp")", R"(invalid type: string "tcp", expected internally tagged enum TransportEndpoint)"},
      {"9000", "invalid type: integer `9000`, expected internally tagged enum TransportEndpoint"},
      {"null", "invalid type: null, expected internally tagged enum TransportEndpoint"},
      // The tag.
      {"{}", "missing field `transport`"},
      {R"({"host":"h","port":1})", "missing field `transport`"},
      {"[]", "missing field `transport`"},
      {R"({"transport":"tcp","transport":"tcp","host":"h","port":1})", "duplicate field `transport`"},
      {R"({"transport":"uds","path":"/p","transport":"tcp"})", "duplicate field `transport`"},
      {R"({"transport":"TCP","host":"h","port":1})",
       "unknown variant `TCP`, expected one of `uds`, `tcp`, `mesh_relay`"},
      {R"({"transport":"unix","path":"/p"})", "unknown variant `unix`, expected one of `uds`, `tcp`, `mesh_relay`"},
      {R"(["Uds","/p"])", "unknown variant `Uds`, expected one of `uds`, `tcp`, `mesh_relay`"},
      {R"({"transport":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"transport":null,"path":"/p"})", "invalid type: null, expected variant identifier"},
      {R"([["tcp"],"h",1])", "invalid type: sequence, expected variant identifier"},
      // Fields.
      {R"({"transport":"uds"})", "missing field `path`"},
      {R"({"transport":"tcp","host":"h"})", "missing field `port`"},
      {R"({"transport":"tcp","port":1})", "missing field `host`"},
      {R"({"transport":"mesh_relay","capability":"c"})", "missing field `peer_id`"},
      {R"({"transport":"mesh_relay","peer_id":"p"})", "missing field `capability`"},
      {R"({"transport":"uds","path":"/a","path":"/b"})", "duplicate field `path`"},
      {R"({"transport":"tcp","host":"h","port":1,"port":2})", "duplicate field `port`"},
      {R"({"transport":"uds","path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"transport":"tcp","host":null,"port":1})", "invalid type: null, expected a string"},
      {R"({"transport":"mesh_relay","peer_id":"p","capability":["c"]})", "invalid type: sequence, expected a string"},
      {R"({"transport":"tcp","host":"h","port":"9000"})", R"(invalid type: string "9000", expected u16)"},
      {R"({"transport":"tcp","host":"h","port":9000.5})", "invalid type: floating point `9000.5`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":9000.0})", "invalid type: floating point `9000.0`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      // The array form.
      {R"(["uds"])", "invalid length 0, expected struct variant TransportEndpoint::Uds with 1 element"},
      {R"(["tcp"])", "invalid length 0, expected struct variant TransportEndpoint::Tcp with 2 elements"},
      {R"(["tcp","h"])", "invalid length 1, expected struct variant TransportEndpoint::Tcp with 2 elements"},
      {R"(["mesh_relay","p"])",
       "invalid length 1, expected struct variant TransportEndpoint::MeshRelay with 2 elements"},
      {R"(["uds","/p","/q"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tcp","h",1,2,3])", "invalid length 4, expected 2 elements in sequence"},
      {R"(["mesh_relay","p","c",null])", "invalid length 3, expected 2 elements in sequence"},
      // A bad field is reported before surplus elements.
      {R"(["tcp","h",70000,1])", "invalid value: integer `70000`, expected u16"},
      {R"(["tcp",1,2])", "invalid type: integer `1`, expected a string"},
      // Text around the value.
      {R"({"transport":"uds","path":"/p"} x)", "trailing characters"},
      {R"({"transport":"uds","path":"/p"}{})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto e = parse_transport_endpoint(c.json);
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().message(), c.message) << c.json;
    // A position is required for every refusal, also for those about the value as a whole, such as
    // a missing field.
    EXPECT_TRUE(e.error().position().has_value()) << c.json;
  }
}

TEST(TransportEndpoint, ErrorTextEndsWithThePosition) {
  auto missing = parse_transport_endpoint("{\n  \"host\": \"h\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `transport` at line 3 column 1");
  auto trailing = parse_transport_endpoint(R"(["uds","/p"] ])");
  ASSERT_FALSE(trailing);
  // Columns count from 1: the array ends at column 12, a blank follows, and the surplus bracket is
  // at 14.
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 1 column 14");
  // Malformed JSON gets the reader's own syntax texts; nothing more to check
  // here than that it is an error with a place.
  for (const char* bad : {"", "{", R"({"transport":"uds","path":"/p")", R"({"transport":"uds",})", "\xFF"}) {
    auto e = parse_transport_endpoint(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    // Even the empty text must give a position, though it has no character to point at.
    EXPECT_TRUE(e.error().position().has_value()) << bad;
  }
}

// A host that contains a colon is put in brackets so that the port can still be told apart. The
// rule looks at the text alone, not at whether it is an address, so "host:with:colons" is
// bracketed as well.
TEST(TransportEndpoint, DisplayTexts) {
  struct Case {
    TransportEndpoint endpoint;
    std::string text;
  };
  const Case cases[] = {
      {{Uds{"/run/x.sock"}}, "unix:///run/x.sock"},
      {{Uds{""}}, "unix://"},
      {{Tcp{"localhost", 8080}}, "tcp://localhost:8080"},
      {{Tcp{"127.0.0.1", 0}}, "tcp://127.0.0.1:0"},
      {{Tcp{"::1", 8080}}, "tcp://[::1]:8080"},
      {{Tcp{"fe80::1%eth0", 65535}}, "tcp://[fe80::1%eth0]:65535"},
      {{Tcp{"host:with:colons", 1}}, "tcp://[host:with:colons]:1"},
      // A host already in brackets keeps its one pair.
      {{Tcp{"[::1]", 8080}}, "tcp://[::1]:8080"},
      {{Tcp{"[::1", 8080}}, "tcp://[[::1]:8080"},
      {{Tcp{"[x]", 1}}, "tcp://[x]:1"},
      {{MeshRelay{"p", "c"}}, "mesh://p/c"},
      {{MeshRelay{"", ""}}, "mesh:///"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.endpoint.to_string(), c.text);
  }
}

TEST(TransportEndpoint, WritesTheTaggedObject) {
  const TransportEndpoint tcp{Tcp{"10.0.0.5", 7000}};
  // The JSON value lists its members by key.
  EXPECT_EQ(encoding::to_json_value(tcp).dump(), R"({"host":"10.0.0.5","port":7000,"transport":"tcp"})");
  EXPECT_EQ(encoding::to_json_value(TransportEndpoint{Uds{"/s"}}).dump(), R"({"path":"/s","transport":"uds"})");
  EXPECT_EQ(encoding::to_json_value(TransportEndpoint{MeshRelay{"p", "c"}}).dump(),
            R"({"capability":"c","peer_id":"p","transport":"mesh_relay"})");
  // The text writer puts the tag first and then the fields of the variant, unlike the sorted value
  // above. Both orders read back, since the reader takes the tag at any place.
  EXPECT_EQ(encoding::to_json_text(tcp), R"({"transport":"tcp","host":"10.0.0.5","port":7000})");

  // The path holds a quote and a line break, so the round trip also proves that the writer escapes
  // them.
  const TransportEndpoint all[] = {tcp, {Uds{"/run/\"q\"\n.sock"}}, {MeshRelay{"did:ambrel:x", "signing"}},
                                   {Tcp{"", 0}}};
  for (const auto& e : all) {
    // A failed read never equals an endpoint, so each comparison checks for success as well as for
    // the value.
    EXPECT_EQ(parse_transport_endpoint(encoding::to_json_text(e)), e);
    EXPECT_EQ(parse_transport_endpoint(encoding::to_json_value(e).dump()), e);
    EXPECT_EQ(encoding::from_json_value<TransportEndpoint>(encoding::to_json_value(e)), e);
    const auto bytes = encoding::to_compact(e);
    // compact_size must agree with the bytes really written; a caller that reserves room by it
    // depends on that.
    EXPECT_EQ(bytes.size(), encoding::compact_size(e));
    EXPECT_EQ(encoding::from_compact<TransportEndpoint>(bytes), e);
  }
}

TEST(TransportEndpoint, CompactShapeRefusesAnUnknownVariant) {
  auto bytes = encoding::to_compact(TransportEndpoint{Uds{"/p"}});
  // The first byte selects the variant. There are three, counted from 0, so 3 is the first number
  // past the end.
  bytes[0] = 3;
  EXPECT_FALSE(encoding::from_compact<TransportEndpoint>(bytes).has_value());
  // Here the byte selects a variant but the input ends before its fields, which must give an
  // error.
  EXPECT_FALSE(encoding::from_compact<TransportEndpoint>(std::vector<std::uint8_t>{1}).has_value());
}

}  // namespace
}  // namespace corvane::core::identity
