// Option objects and the components' defaults (no network).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/klvHTTP_API.h"
#include "http/klvHTTP_Client.h"
#include "tests/support/klvTestAssign.h"

using namespace klv;

// Every property of the socket TLS options is set away from its default, including the owned
// OpenSSL and SChannel sub-objects. The options are then assigned to a same-class copy and to the
// HTTP client's TLS options, and the second copy shows which properties cross between the two
// classes.
TEST(HTTPOptions, TLSAssignCopiesEveryPropertyAndTheOwnedObjects) {
  TklvSocketTLS_Options src;
  src.SetCertFile("c.pem");
  src.SetKeyFile("k.pem");
  src.SetPassword("pw");
  src.SetRootCertFile("ca.pem");
  src.SetVerifyCertificate(false);
  src.SetVerifyDepth(4);
  src.SetVersion(tls1_3);
  src.ALPNProtocols().Add("h2");
  src.SetIOHandler(iohSChannel);
  src.OpenSSL_Options().SetAPIVersion(oslAPI_3_0);
  src.OpenSSL_Options().SetLibPath(oslpCustomPath);
  src.OpenSSL_Options().SetLibPathCustom("/opt/ssl");
  src.OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDontLoad);
  src.SChannel_Options().SetCertHash("ab12");
  src.SChannel_Options().SetCertStoreName(scsnCA);
  src.SChannel_Options().SetCertStorePath(scspStoreLocalMachine);
  src.SChannel_Options().SetCipherList("x");

  TklvSocketTLS_Options same;
  // Assign within one class keeps VerifyDepth, so the zero depth checked below comes from the HTTP
  // client's class and not from the source.
  same.Assign(src);
  EXPECT_EQ(same.VerifyDepth(), 4);

  TklvIdHTTPTLS_Options dst; // the HTTP client's class takes the socket class's values
  dst.Assign(src);
  EXPECT_EQ(dst.CertFile(), "c.pem");
  EXPECT_EQ(dst.KeyFile(), "k.pem");
  EXPECT_EQ(dst.Password(), "pw");
  EXPECT_EQ(dst.RootCertFile(), "ca.pem");
  EXPECT_FALSE(dst.VerifyCertificate());
  EXPECT_EQ(dst.VerifyDepth(), 0); // not applied by the HTTP client, not copied
  EXPECT_EQ(dst.Version(), tls1_3);
  // Text ends each list entry with CR LF, so the single protocol "h2" reads back as "h2\r\n".
  EXPECT_EQ(dst.ALPNProtocols().Text(), "h2\r\n");
  EXPECT_EQ(dst.IOHandler(), iohSChannel);
  EXPECT_EQ(dst.OpenSSL_Options().APIVersion(), oslAPI_3_0);
  EXPECT_EQ(dst.OpenSSL_Options().LibPath(), oslpCustomPath);
  EXPECT_EQ(dst.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  // The source has oslsSymLinksDontLoad, yet the target still reports the default, so this
  // sub-option is left out of the cross-class copy.
  EXPECT_EQ(dst.OpenSSL_Options().UnixSymLinks(), oslsSymLinksDefault); // not copied
  EXPECT_EQ(dst.SChannel_Options().CertHash(), "ab12");
  EXPECT_EQ(dst.SChannel_Options().CertStoreName(), scsnCA);
  EXPECT_EQ(dst.SChannel_Options().CertStorePath(), scspStoreLocalMachine);
  EXPECT_EQ(dst.SChannel_Options().CipherList(), "x");
}

// The other option classes: each value set away from its default arrives in the copy.
TEST(HTTPOptions, AssignCopiesEveryValueOfEachOptionsClass) {
  using klvtest::ExpectAssignCopiesEveryValue;
  using TValues = std::vector<std::string>;
  // Turns numbers, booleans and enumeration values into decimal text, so all properties of a class
  // can be compared as one vector of strings; for example, true becomes "1".
  auto aS = [](auto v) { return std::to_string(v); };
  {
    SCOPED_TRACE("proxy");
    // The first lambda moves each property away from its default, and the second lists the same
    // properties as strings for the helper to compare.
    ExpectAssignCopiesEveryValue<TklvSocketProxy_Options>(
        [](auto& o) {
          o.SetEnabled(true);
          o.SetHost("h");
          o.SetPort(8);
          o.SetProxyType(pxySocks5);
          o.SetUsername("u");
          o.SetPassword("p");
        },
        [&](const auto& o) {
          return TValues{aS(o.Enabled()), o.Host(), aS(o.Port()), aS(o.ProxyType()), o.Username(), o.Password()};
        });
  }
  {
    SCOPED_TRACE("keep-alive");
    ExpectAssignCopiesEveryValue<TklvSocketKeepAlive>(
        [](auto& o) {
          o.SetEnabled(true);
          o.SetInterval(5);
          o.SetTime(7);
        },
        [&](const auto& o) {
          return TValues{aS(o.Enabled()), aS(o.Interval()), aS(o.Time())};
        });
  }
  {
    SCOPED_TRACE("socket log file");
    ExpectAssignCopiesEveryValue<TklvSocketLogFile>(
        [](auto& o) {
          o.SetEnabled(true);
          o.SetFileName("s.log");
        },
        [&](const auto& o) {
          return TValues{aS(o.Enabled()), o.FileName()};
        });
  }
  {
    SCOPED_TRACE("throttle");
    ExpectAssignCopiesEveryValue<TklvSocketThrottle>(
        [](auto& o) {
          o.SetBitsPerSec(9600);
          o.SetEnabled(true);
        },
        [&](const auto& o) {
          return TValues{aS(o.BitsPerSec()), aS(o.Enabled())};
        });
  }
  {
    SCOPED_TRACE("certificate verification");
    ExpectAssignCopiesEveryValue<TklvSSL_Verify_Certificate_Options>(
        [](auto& o) {
          o.SetFailIfNoCertificate(true);
          o.SetVerifyClientOnce(true);
        },
        [&](const auto& o) {
          return TValues{aS(o.FailIfNoCertificate()), aS(o.VerifyClientOnce())};
        });
  }
  {
    SCOPED_TRACE("watchdog");
    ExpectAssignCopiesEveryValue<TklvTCPWatchDog_Options>(
        [](auto& o) {
          o.SetEnabled(true);
          o.SetInterval(3);
          o.SetAttempts(2);
        },
        [&](const auto& o) {
          return TValues{aS(o.Enabled()), aS(o.Interval()), aS(o.Attempts())};
        });
  }
  {
    SCOPED_TRACE("HTTP log file");
    ExpectAssignCopiesEveryValue<TklvHttpLogFile>([](auto& o) { o.SetFileName("h.log"); },
                                                  [](const auto& o) { return TValues{o.FileName()}; });
  }
  {
    // Between two of the HTTP client's own TLS options the added value travels too; VerifyDepth
    // stays the target's (checked above).
    SCOPED_TRACE("HTTP client TLS");
    // Between two objects of this class, AdditionalRootCertFile, which only this class has, is
    // copied as well. The list leaves out VerifyDepth, which stays the target's.
    ExpectAssignCopiesEveryValue<TklvIdHTTPTLS_Options>(
        [](auto& o) {
          o.SetCertFile("c.pem");
          o.SetVersion(tls1_2);
          o.ALPNProtocols().Add("http/1.1");
          o.OpenSSL_Options().SetLibPathCustom("/opt/ssl");
          o.SChannel_Options().SetCipherList("x");
          o.SetAdditionalRootCertFile("extra.pem");
        },
        [&](const auto& o) {
          return TValues{o.CertFile(),
                         aS(o.Version()),
                         o.ALPNProtocols().Text(),
                         o.OpenSSL_Options().LibPathCustom(),
                         o.SChannel_Options().CipherList(),
                         o.AdditionalRootCertFile()};
        });
  }
}

// Checks the constructor defaults, then that socket proxy options assign into the HTTP proxy
// class. A TLS options object refuses both a proxy object and a bare base instance with
// EConvertError.
TEST(HTTPOptions, DefaultsAndAssignBetweenClassesRefused) {
  TklvSocketTLS_Options tls;
  EXPECT_EQ(tls.Version(), tlsUndefined);
  EXPECT_TRUE(tls.VerifyCertificate());
  EXPECT_EQ(tls.IOHandler(), iohOpenSSL);
  EXPECT_EQ(tls.OpenSSL_Options().APIVersion(), oslAPI_1_0);
  EXPECT_EQ(tls.OpenSSL_Options().LibPath(), oslpNone);
  EXPECT_EQ(TklvTCPWatchDog_Options().Interval(), 60);
  TklvSocketProxy_Options proxy;
  EXPECT_FALSE(proxy.Enabled());
  EXPECT_EQ(proxy.ProxyType(), pxyHTTP);

  proxy.SetHost("h");
  proxy.SetPort(8);
  proxy.SetProxyType(pxySocks4A);
  proxy.SetUsername("u");
  proxy.SetPassword("p");
  proxy.SetEnabled(true);
  TklvHTTPProxy_Options copy;
  copy.Assign(proxy);
  EXPECT_TRUE(copy.Enabled());
  // Host, Username and Password are checked in one comparison: "h" + "u" + "p" gives "hup".
  EXPECT_EQ(copy.Host() + copy.Username() + copy.Password(), "hup");
  EXPECT_EQ(copy.Port(), 8);
  EXPECT_EQ(copy.ProxyType(), pxySocks4A);

  // A try block is used instead of EXPECT_THROW so the message can be compared; it names both the
  // source and the target class. ADD_FAILURE records a failure if Assign returns normally.
  try {
    tls.Assign(proxy);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TklvSocketProxy_Options to a TklvSocketTLS_Options");
  }
  TklvSocketTLS_Options_Base base;
  EXPECT_THROW(tls.Assign(base), EConvertError); // a base instance lacks the derived properties
}

// Checks the two components' defaults, and that SetTLSOptions copies into the object the component
// already owns.
TEST(HTTPOptions, ComponentDefaultsAndOwnedCopies) {
  TklvHTTPAPI_client api;
  EXPECT_EQ(api.TLSOptions().Version(), tls1_2);
  EXPECT_EQ(api.Version(), "2023.5.0");

  TklvIdHTTP http;
  EXPECT_EQ(http.Version(), "2023.5.0");
  EXPECT_EQ(http.TLSOptions().Version(), tlsUndefined);
  EXPECT_EQ(http.Request().UserAgent(), "Mozilla/5.0 (klvNetKit 2023.5.0)");
  EXPECT_FALSE(http.Log());
  EXPECT_EQ(http.Authentication().Token().ReadTimeout(), 60000);

  TklvIdHTTPTLS_Options mine;
  mine.SetPassword("x");
  // The address is kept to show that the same owned object is still in place after SetTLSOptions.
  auto* owned = &http.TLSOptions();
  http.SetTLSOptions(mine);
  // Changing the source after the call must not reach the component, which shows the values were
  // copied and not referenced.
  mine.SetPassword("changed later");
  EXPECT_EQ(&http.TLSOptions(), owned); // copied into, never replaced
  EXPECT_EQ(http.TLSOptions().Password(), "x");
}

// With the SChannel handler selected, a request is expected to throw EIdTLSError. Only the phrase
// in the message is checked, not the whole text.
TEST(HTTPOptions, SecureChannelProviderIsReportedUnavailable) {
  TklvIdHTTP http;
  http.TLSOptions().SetIOHandler(iohSChannel);
  try {
    // ADD_FAILURE marks the case where Get returns instead of throwing.
    http.Get("https://127.0.0.1:9/");
    ADD_FAILURE();
  } catch (const EIdTLSError& e) {
    EXPECT_NE(std::string(e.what()).find("SChannel TLS provider is not available"), std::string::npos);
  }
}
