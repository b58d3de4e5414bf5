// The messages the SIP message benchmarks parse, and what is read of them: an INVITE with an SDP
// offer and its 200 OK.
#pragma once

#include <string>

#include "platform/sip/sip.hpp"

namespace tovu::bench {

inline const std::string kSdp =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/AVP 111 9 0 8 101\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 useinbandfec=1\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

inline const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5f2a91c0e3b84d7a;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice Smith\" <sip:alice@atlanta.example.com>;tag=9fxced76sl3kq2ab\r\n"
    "To: <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@192.0.2.10\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060;line=ba7816bf8f>\r\n"
    "Content-Type: application/sdp\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, INFO, NOTIFY, REFER, MESSAGE\r\n"
    "Supported: timer, 100rel\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "Min-SE: 90\r\n"
    "Content-Length: " + std::to_string(kSdp.size()) + "\r\n"
    "\r\n" + kSdp;

inline const std::string kOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5f2a91c0e3b84d7a;rport=5060;received=198.51.100.7\r\n"
    "Record-Route: <sip:proxy.biloxi.example.com;lr>\r\n"
    "From: \"Alice Smith\" <sip:alice@atlanta.example.com>;tag=9fxced76sl3kq2ab\r\n"
    "To: <sip:bob@biloxi.example.com>;tag=314159\r\n"
    "Call-ID: 3848276298220188511@192.0.2.10\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.20:5060>\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "Require: timer\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " + std::to_string(kSdp.size()) + "\r\n"
    "\r\n" + kSdp;

// Reads what a user agent reads of an INVITE: the top Via's branch, the
// From and To tags, Call-ID, CSeq and the Contact URI, as the values kept
// with the headers. False if any is missing (the To tag of an initial
// INVITE is read but absent).
inline bool ReadInvite(const platform::sip::Message& m) {
  auto core = m.headers.Core();
  return core.branch && core.from_tag && !core.to_tag && core.call_id && core.cseq && core.contact;
}

// The same through the typed readers, which parse each value into its own
// type (a copy) on every call.
inline bool ReadInviteTyped(const platform::sip::Message& m) {
  namespace sip = platform::sip;
  auto via = sip::GetTopVia(m);
  auto from = sip::GetFrom(m);
  auto to = sip::GetTo(m);
  auto id = sip::GetCallId(m);
  auto cseq = sip::GetCSeq(m);
  auto contact = sip::GetContacts(m);
  return via && via->Branch() && from && from->Tag() && to && id && cseq && contact && !contact->addrs.empty();
}

}  // namespace tovu::bench
