# Writes the trust anchor certificate into a C++ source, so the code that
# verifies signatures carries its anchor and no file can change it.
#   cmake -DANCHOR=<pem file> -DOUT=<cpp file> -P embed_trust_anchor.cmake
file(READ "${ANCHOR}" pem)
if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "trust anchor ${ANCHOR} holds no PEM certificate")
endif()
string(FIND "${pem}" ")pem\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "trust anchor ${ANCHOR} cannot be embedded")
endif()
file(WRITE "${OUT}.tmp"
     "// Generated from the build's trust anchor; do not edit.\n"
     "namespace platform::codesign_detail {\n"
     "extern const char kTrustAnchorPem[];\n"
     "const char kTrustAnchorPem[] = R\"pem(${pem})pem\";\n"
     "}  // namespace platform::codesign_detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
