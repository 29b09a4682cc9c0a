// The nodes the configuration tests start from; each test changes only what
// it checks.
#pragma once

#include "internal/core/model/models.h"

namespace korvale::configtest {

// Trojan over TCP, without TLS settings of its own.
inline Node TrojanNode() {
  Node n;
  n.Name = "香港 01";
  n.Region = "HK";
  n.Server = "trojan.example";
  n.Port = 443;
  n.Protocol = "trojan";
  n.Password = "pw";
  n.Transport = "tcp";
  return n;
}

// VLESS over TCP, without TLS settings of its own.
inline Node VlessNode() {
  Node n;
  n.Name = "v";
  n.Region = "HK";
  n.Server = "vless.example";
  n.Port = 8443;
  n.Protocol = "vless";
  n.UUID = "uuid-1";
  n.Transport = "tcp";
  return n;
}

}  // namespace korvale::configtest
