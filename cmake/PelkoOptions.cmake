# Build settings. Placeholders live under the reserved .example domain.
set(PELKO_SANITIZE "" CACHE STRING "Sanitizers: address,undefined | thread | fuzzer")
set(PELKO_TEAM_IDS "PELKOTEAM1;PELKOTEAM2" CACHE STRING "The maker's two team identifiers")
set(PELKO_MEETING_HOST "meet.pelko.example" CACHE STRING "Default meeting server host")
set(PELKO_WEBSITE_URL "https://www.pelko.example" CACHE STRING "Web-site address")
set(PELKO_SUPPORT_EMAIL "support@pelko.example" CACHE STRING "Support e-mail address")
# Builds made for tests honour PELKO_TRUST_ANCHOR and PELKO_TRUSTED_TEAMS at
# run time; release and installed builds leave this off and trust only what
# was compiled in.
option(PELKO_TEST_SETTINGS "Honour the trust settings PELKO_TRUST_ANCHOR and PELKO_TRUSTED_TEAMS" OFF)

if(PELKO_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PELKO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(PELKO_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
