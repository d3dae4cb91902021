// trust-ca.exe: puts a CA certificate into the Windows certificate store that every program of
// the machine trusts (the local machine's "Root" store), or takes it out again, as a company's IT
// does with its own CA. The Windows tests run it in their Wine prefix, so that the bridge meets
// a test CA the way it meets a real one.
//
//   trust-ca add < ca.pem
//   trust-ca remove < ca.pem
//
// The certificate comes on standard input, in PEM (as the openssl command writes it) or DER.
// Exit status 0 when done, 1 with a line on standard error when not; removing a certificate
// that is not in the store is done.
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "trust-ca: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool add = argc == 2 && std::strcmp(argv[1], "add") == 0;
  const bool remove = argc == 2 && std::strcmp(argv[1], "remove") == 0;
  if (!add && !remove) {
    std::fprintf(stderr, "usage: trust-ca add|remove < ca.pem\n");
    return 2;
  }

  std::string input;
  _setmode(_fileno(stdin), _O_BINARY);  // DER is binary
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) input.append(buffer, n);
  // PEM to DER; DER passes through as it is.
  DWORD size = 0;
  std::vector<BYTE> der;
  if (CryptStringToBinaryA(input.data(), static_cast<DWORD>(input.size()), CRYPT_STRING_ANY,
                           nullptr, &size, nullptr, nullptr)) {
    der.resize(size);
    CryptStringToBinaryA(input.data(), static_cast<DWORD>(input.size()), CRYPT_STRING_ANY,
                         der.data(), &size, nullptr, nullptr);
    der.resize(size);
  }
  PCCERT_CONTEXT cert = der.empty() ? nullptr
                                    : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                   static_cast<DWORD>(size));
  if (cert == nullptr) return failed("standard input holds no certificate");

  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) return failed("the local machine's Root store could not be opened");
  int status = 0;
  if (add) {
    if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      status = failed("the certificate could not be added");
    }
  } else {
    // The store keeps each certificate in a registry key named by its SHA-1 thumbprint. Wine's
    // store reports a deletion as done but keeps the key, so the key is deleted here directly.
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashSize)) {
      status = failed("the certificate's thumbprint could not be computed");
    } else {
      std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
      for (DWORD i = 0; i < hashSize; ++i) {
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02X", hash[i]);
        key += hex;
      }
      LSTATUS deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
      if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
        SetLastError(static_cast<DWORD>(deleted));
        status = failed("the certificate could not be taken out");
      }
    }
  }
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  return status;
}
