# Writes OUT, a C++ file that holds the bytes of IN as kIconPng.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "#include \"cmd/macOS-uninstall/icon_data.h\"\nnamespace vantle::uninstall::ui {\nconst unsigned char kIconPng[] = {${bytes}};\nconst std::size_t kIconPngSize = sizeof(kIconPng);\n}\n")
