// Test support: an HTTPS server on 127.0.0.1 with the test certificates of klvTestPKI.h that
// records every request and answers with a reply the test chooses.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/klvTestPKI.h"

namespace klvtest {

// One part of a multipart/form-data body as the server received it.
struct TPart {
  std::string Name, Filename, ContentType, Data;
};

// One request as the server received it.
struct TRequest {
  std::string Method;
  std::string Target; // the request target as sent (not decoded)
  httplib::Headers Headers;
  std::string Body;   // the body, for requests that are not multipart
  int RemotePort = 0; // the client's port: requests over one connection share it
  bool Multipart = false;
  std::vector<TPart> Parts;

  std::string Header(const std::string& aName) const {
    auto it = Headers.find(aName);
    return it == Headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& aName) const { return Headers.count(aName) != 0; }
};

// The reply the server gives. With Chunks, the body goes out in those pieces (chunked transfer
// encoding, a short pause after each) instead of Body.
struct TReply {
  TReply(int aStatus = 200, std::string aBody = "{}", std::string aContentType = "application/json",
         std::vector<std::string> aChunks = {})
      : Status(aStatus), Body(std::move(aBody)), ContentType(std::move(aContentType)), Chunks(std::move(aChunks)) {}
  int Status = 200;
  std::string Body = "{}";
  std::string ContentType = "application/json";
  std::vector<std::string> Chunks;
  std::vector<std::pair<std::string, std::string>> Headers; // further header lines
  int DelayMs = 0;       // the reply waits this long (other requests are not held up)
  bool BreakOff = false; // the connection breaks after the first chunk of Chunks
};

// An HTTPS server on 127.0.0.1 (an ephemeral port) with the server certificate of PKI(). Every request
// of any method is recorded; the reply is the one set with SetReply, or the one set with
// SetReplyFor for the start of the request's target.
class THTTPSServer {
public:
  THTTPSServer() : FServer(PKI().ServerCert.c_str(), PKI().ServerKey.c_str()) {
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      TRequest r;
      r.Method = req.method;
      r.Target = req.target;
      r.Headers = req.headers;
      r.RemotePort = req.remote_port;
      r.Body = req.body;
      Answer(r, res);
    };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      TRequest r;
      r.Method = req.method;
      r.Target = req.target;
      r.Headers = req.headers;
      r.RemotePort = req.remote_port;
      if (req.is_multipart_form_data()) {
        r.Multipart = true;
        reader(
            [&](const httplib::MultipartFormData& part) {
              r.Parts.push_back({part.name, part.filename, part.content_type, {}});
              return true;
            },
            [&](const char* data, size_t size) {
              r.Parts.back().Data.append(data, size);
              return true;
            });
      } else {
        reader([&](const char* data, size_t size) {
          r.Body.append(data, size);
          return true;
        });
      }
      Answer(r, res);
    };
    FServer.Get(".*", plain);
    FServer.Delete(".*", plain);
    FServer.Post(".*", withBody);
    FServer.Put(".*", withBody);
    FServer.Patch(".*", withBody);
    // A reply's body goes out at once, as from a real service: it does not wait for the
    // acknowledgement of its header lines (up to 40 ms on loopback).
    FServer.set_tcp_nodelay(true);
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~THTTPSServer() {
    FServer.stop();
    FThread.join();
  }

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }

  void SetReply(TReply aReply) {
    std::lock_guard<std::mutex> lock(FLock);
    FReply = std::move(aReply);
  }
  void SetReply(int aStatus, std::string aBody, std::string aContentType = "application/json") {
    SetReply(TReply{aStatus, std::move(aBody), std::move(aContentType), {}});
  }
  // Replies given in this order to the next requests, before any other.
  void QueueReplies(std::vector<TReply> aReplies) {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& r : aReplies) FQueued.push_back(std::move(r));
  }
  void SetReplyFor(const std::string& aTargetStart, TReply aReply) {
    std::lock_guard<std::mutex> lock(FLock);
    FRepliesFor.emplace_back(aTargetStart, std::move(aReply));
  }
  std::vector<TRequest> Requests() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
  }
  TRequest Last() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.empty() ? TRequest() : FRequests.back();
  }

private:
  void Answer(TRequest& aRequest, httplib::Response& aResponse) {
    TReply reply;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FRequests.push_back(aRequest);
      reply = FReply;
      for (const auto& [start, r] : FRepliesFor)
        if (aRequest.Target.rfind(start, 0) == 0) reply = r;
      if (!FQueued.empty()) {
        reply = std::move(FQueued.front());
        FQueued.erase(FQueued.begin());
      }
    }
    if (reply.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.DelayMs));
    aResponse.status = reply.Status;
    for (const auto& [name, value] : reply.Headers) aResponse.set_header(name, value);
    if (reply.Chunks.empty()) {
      aResponse.set_content(reply.Body, reply.ContentType.c_str());
      return;
    }
    aResponse.set_chunked_content_provider(
        reply.ContentType, [chunks = reply.Chunks, breakOff = reply.BreakOff](size_t, httplib::DataSink& aSink) {
          for (const auto& chunk : chunks) {
            if (!aSink.write(chunk.data(), chunk.size())) return false;
            if (breakOff) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          aSink.done();
          return true;
        });
  }

  httplib::SSLServer FServer;
  int FPort = 0;
  std::thread FThread;
  mutable std::mutex FLock;
  TReply FReply;
  std::vector<std::pair<std::string, TReply>> FRepliesFor;
  std::vector<TReply> FQueued;
  std::vector<TRequest> FRequests;
};

} // namespace klvtest
