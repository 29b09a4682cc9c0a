// The Clash entries of the types "ss", "vmess", "hysteria2" and "tuic", each
// read into a node by the same rules as its share link (the cipher, plugin,
// security and port checks of shadowsocks_link.h, vmess_link.h,
// hysteria2_link.h and tuic_link.h). Registered in clash_yaml.cpp's table of
// types; the contract of each is ClashTypeReader's. Pure; any thread.
#pragma once

#include "internal/core/model/models.h"
#include "internal/core/subscription/clash_yaml.h"

namespace korvale {

// cipher, password, plugin ("obfs" or "v2ray-plugin") with plugin-opts
// (mode, host, path, tls), udp.
bool readClashShadowsocks(const ClashEntry& entry, Node& node);
// uuid, alterId, cipher, tls (off unless true, as Clash has it), network
// with ws-opts, grpc-opts or h2-opts, servername, skip-cert-verify,
// client-fingerprint.
bool readClashVmess(const ClashEntry& entry, Node& node);
// password, obfs with obfs-password, ports, up and down, sni,
// skip-cert-verify, alpn.
bool readClashHysteria2(const ClashEntry& entry, Node& node);
// uuid, password (version 5), congestion-controller, udp-relay-mode, alpn,
// sni, disable-sni, skip-cert-verify.
bool readClashTuic(const ClashEntry& entry, Node& node);

}  // namespace korvale
