file(READ ${IN} hex HEX)
file(SIZE ${IN} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace norv::resources {\nstatic const char data_[] = {${bytes} 0};\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}(data_, ${size});\n}\n")
