// The WebView2 SDK includes the header by this spelling; mingw-w64 ships it in lower case.
#include <eventtoken.h>
