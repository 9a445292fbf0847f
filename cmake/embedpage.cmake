# Makes the observatory page one text for the server: the page's HTML with its style and its
# script put inline, where the server gives each answer's nonce to them, written as a C++
# string. Run by the build: cmake -DPAGE=folder -DOUT=file.cpp -P embedpage.cmake
file(READ ${PAGE}/observatory.html html)
file(READ ${PAGE}/observatory.css css)
file(READ ${PAGE}/observatory.js js)
set(link "<link rel=\"stylesheet\" href=\"observatory.css\">\n")
set(src "<script src=\"observatory.js\"></script>\n")
string(FIND "${html}" "${link}" at_link)
string(FIND "${html}" "${src}" at_src)
if(at_link EQUAL -1 OR at_src EQUAL -1)
    message(FATAL_ERROR "observatory.html must link observatory.css and observatory.js as "
                        "${link} and ${src}")
endif()
string(REPLACE "${link}" "<style>\n${css}</style>\n" html "${html}")
string(REPLACE "${src}" "<script>\n${js}</script>\n" html "${html}")
string(FIND "${html}" ")TALVORA_PAGE\"" at_end)
if(NOT at_end EQUAL -1)
    message(FATAL_ERROR "the page may not hold the text )TALVORA_PAGE\"")
endif()
file(WRITE ${OUT}.new "// Made by the build from alpaca/page: change those files, not this one.

#include \"observatory.h\"

namespace talvora::alpaca {

extern const char* const kObservatoryPage;
const char* const kObservatoryPage = R\"TALVORA_PAGE(${html})TALVORA_PAGE\";

}  // namespace talvora::alpaca
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
