// Option objects and the components' defaults (no network).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/klvHTTP_API.h"
#include "http/klvHTTP_Client.h"
#include "tests/support/klvTestAssign.h"

using namespace klv;

TEST(HTTPOptions, TLSAssignCopiesEveryPropertyAndTheOwnedObjects) {
  TklvSocketTLS_Options Src;
  Src.SetCertFile("c.pem");
  Src.SetKeyFile("k.pem");
  Src.SetPassword("pw");
  Src.SetRootCertFile("ca.pem");
  Src.SetVerifyCertificate(false);
  Src.SetVerifyDepth(4);
  Src.SetVersion(tls1_3);
  Src.ALPNProtocols().Add("h2");
  Src.SetIOHandler(iohSChannel);
  Src.OpenSSL_Options().SetAPIVersion(oslAPI_3_0);
  Src.OpenSSL_Options().SetLibPath(oslpCustomPath);
  Src.OpenSSL_Options().SetLibPathCustom("/opt/ssl");
  Src.OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDontLoad);
  Src.SChannel_Options().SetCertHash("ab12");
  Src.SChannel_Options().SetCertStoreName(scsnCA);
  Src.SChannel_Options().SetCertStorePath(scspStoreLocalMachine);
  Src.SChannel_Options().SetCipherList("x");

  TklvSocketTLS_Options Same;
  Same.Assign(Src);
  EXPECT_EQ(Same.VerifyDepth(), 4);

  TklvIdHTTPTLS_Options Dst; // the HTTP client's class takes the socket class's values
  Dst.Assign(Src);
  EXPECT_EQ(Dst.CertFile(), "c.pem");
  EXPECT_EQ(Dst.KeyFile(), "k.pem");
  EXPECT_EQ(Dst.Password(), "pw");
  EXPECT_EQ(Dst.RootCertFile(), "ca.pem");
  EXPECT_FALSE(Dst.VerifyCertificate());
  EXPECT_EQ(Dst.VerifyDepth(), 0); // not applied by the HTTP client, not copied
  EXPECT_EQ(Dst.Version(), tls1_3);
  EXPECT_EQ(Dst.ALPNProtocols().Text(), "h2\r\n");
  EXPECT_EQ(Dst.IOHandler(), iohSChannel);
  EXPECT_EQ(Dst.OpenSSL_Options().APIVersion(), oslAPI_3_0);
  EXPECT_EQ(Dst.OpenSSL_Options().LibPath(), oslpCustomPath);
  EXPECT_EQ(Dst.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  EXPECT_EQ(Dst.OpenSSL_Options().UnixSymLinks(), oslsSymLinksDefault); // not copied
  EXPECT_EQ(Dst.SChannel_Options().CertHash(), "ab12");
  EXPECT_EQ(Dst.SChannel_Options().CertStoreName(), scsnCA);
  EXPECT_EQ(Dst.SChannel_Options().CertStorePath(), scspStoreLocalMachine);
  EXPECT_EQ(Dst.SChannel_Options().CipherList(), "x");
}

// The other option classes: each value set away from its default arrives in the copy.
TEST(HTTPOptions, AssignCopiesEveryValueOfEachOptionsClass) {
  using klvtest::ExpectAssignCopiesEveryValue;
  using TValues = std::vector<std::string>;
  auto S = [](auto V) { return std::to_string(V); };
  {
    SCOPED_TRACE("proxy");
    ExpectAssignCopiesEveryValue<TklvSocketProxy_Options>(
        [](auto& O) {
          O.SetEnabled(true);
          O.SetHost("h");
          O.SetPort(8);
          O.SetProxyType(pxySocks5);
          O.SetUsername("u");
          O.SetPassword("p");
        },
        [&](const auto& O) {
          return TValues{S(O.Enabled()), O.Host(), S(O.Port()), S(O.ProxyType()), O.Username(), O.Password()};
        });
  }
  {
    SCOPED_TRACE("keep-alive");
    ExpectAssignCopiesEveryValue<TklvSocketKeepAlive>(
        [](auto& O) {
          O.SetEnabled(true);
          O.SetInterval(5);
          O.SetTime(7);
        },
        [&](const auto& O) { return TValues{S(O.Enabled()), S(O.Interval()), S(O.Time())}; });
  }
  {
    SCOPED_TRACE("socket log file");
    ExpectAssignCopiesEveryValue<TklvSocketLogFile>(
        [](auto& O) {
          O.SetEnabled(true);
          O.SetFileName("s.log");
        },
        [&](const auto& O) { return TValues{S(O.Enabled()), O.FileName()}; });
  }
  {
    SCOPED_TRACE("throttle");
    ExpectAssignCopiesEveryValue<TklvSocketThrottle>(
        [](auto& O) {
          O.SetBitsPerSec(9600);
          O.SetEnabled(true);
        },
        [&](const auto& O) { return TValues{S(O.BitsPerSec()), S(O.Enabled())}; });
  }
  {
    SCOPED_TRACE("certificate verification");
    ExpectAssignCopiesEveryValue<TklvSSL_Verify_Certificate_Options>(
        [](auto& O) {
          O.SetFailIfNoCertificate(true);
          O.SetVerifyClientOnce(true);
        },
        [&](const auto& O) { return TValues{S(O.FailIfNoCertificate()), S(O.VerifyClientOnce())}; });
  }
  {
    SCOPED_TRACE("watchdog");
    ExpectAssignCopiesEveryValue<TklvTCPWatchDog_Options>(
        [](auto& O) {
          O.SetEnabled(true);
          O.SetInterval(3);
          O.SetAttempts(2);
        },
        [&](const auto& O) { return TValues{S(O.Enabled()), S(O.Interval()), S(O.Attempts())}; });
  }
  {
    SCOPED_TRACE("HTTP log file");
    ExpectAssignCopiesEveryValue<TklvHttpLogFile>([](auto& O) { O.SetFileName("h.log"); },
                                                  [](const auto& O) { return TValues{O.FileName()}; });
  }
  {
    // Between two of the HTTP client's own TLS options the added value travels too; VerifyDepth
    // stays the target's (checked above).
    SCOPED_TRACE("HTTP client TLS");
    ExpectAssignCopiesEveryValue<TklvIdHTTPTLS_Options>(
        [](auto& O) {
          O.SetCertFile("c.pem");
          O.SetVersion(tls1_2);
          O.ALPNProtocols().Add("http/1.1");
          O.OpenSSL_Options().SetLibPathCustom("/opt/ssl");
          O.SChannel_Options().SetCipherList("x");
          O.SetAdditionalRootCertFile("extra.pem");
        },
        [&](const auto& O) {
          return TValues{O.CertFile(),
                         S(O.Version()),
                         O.ALPNProtocols().Text(),
                         O.OpenSSL_Options().LibPathCustom(),
                         O.SChannel_Options().CipherList(),
                         O.AdditionalRootCertFile()};
        });
  }
}

TEST(HTTPOptions, DefaultsAndAssignBetweenClassesRefused) {
  TklvSocketTLS_Options Tls;
  EXPECT_EQ(Tls.Version(), tlsUndefined);
  EXPECT_TRUE(Tls.VerifyCertificate());
  EXPECT_EQ(Tls.IOHandler(), iohOpenSSL);
  EXPECT_EQ(Tls.OpenSSL_Options().APIVersion(), oslAPI_1_0);
  EXPECT_EQ(Tls.OpenSSL_Options().LibPath(), oslpNone);
  EXPECT_EQ(TklvTCPWatchDog_Options().Interval(), 60);
  TklvSocketProxy_Options Proxy;
  EXPECT_FALSE(Proxy.Enabled());
  EXPECT_EQ(Proxy.ProxyType(), pxyHTTP);

  Proxy.SetHost("h");
  Proxy.SetPort(8);
  Proxy.SetProxyType(pxySocks4A);
  Proxy.SetUsername("u");
  Proxy.SetPassword("p");
  Proxy.SetEnabled(true);
  TklvHTTPProxy_Options Copy;
  Copy.Assign(Proxy);
  EXPECT_TRUE(Copy.Enabled());
  EXPECT_EQ(Copy.Host() + Copy.Username() + Copy.Password(), "hup");
  EXPECT_EQ(Copy.Port(), 8);
  EXPECT_EQ(Copy.ProxyType(), pxySocks4A);

  try {
    Tls.Assign(Proxy);
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Cannot assign a TklvSocketProxy_Options to a TklvSocketTLS_Options");
  }
  TklvSocketTLS_Options_Base Base;
  EXPECT_THROW(Tls.Assign(Base), EConvertError); // a base instance lacks the derived properties
}

TEST(HTTPOptions, ComponentDefaultsAndOwnedCopies) {
  TklvHTTPAPI_client Api;
  EXPECT_EQ(Api.TLSOptions().Version(), tls1_2);
  EXPECT_EQ(Api.Version(), "2023.5.0");

  TklvIdHTTP Http;
  EXPECT_EQ(Http.Version(), "2023.5.0");
  EXPECT_EQ(Http.TLSOptions().Version(), tlsUndefined);
  EXPECT_EQ(Http.Request().UserAgent(), "Mozilla/5.0 (klvNetKit 2023.5.0)");
  EXPECT_FALSE(Http.Log());
  EXPECT_EQ(Http.Authentication().Token().ReadTimeout(), 60000);

  TklvIdHTTPTLS_Options Mine;
  Mine.SetPassword("x");
  auto* Owned = &Http.TLSOptions();
  Http.SetTLSOptions(Mine);
  Mine.SetPassword("changed later");
  EXPECT_EQ(&Http.TLSOptions(), Owned); // copied into, never replaced
  EXPECT_EQ(Http.TLSOptions().Password(), "x");
}

TEST(HTTPOptions, SecureChannelProviderIsReportedUnavailable) {
  TklvIdHTTP Http;
  Http.TLSOptions().SetIOHandler(iohSChannel);
  try {
    Http.Get("https://127.0.0.1:9/");
    ADD_FAILURE();
  } catch (const EIdTLSError& E) {
    EXPECT_NE(std::string(E.what()).find("SChannel TLS provider is not available"), std::string::npos);
  }
}
