// The type records of the HTTP library's two server classes, for a program
// that binds the library lazily and so does not link it: the server here
// derives from them, and a derived class's record names its base's. The
// records compare by their names, so these copies agree with the library's
// own once it is loaded.
#include <cxxabi.h>

extern const abi::__class_type_info httplibServerType asm("_ZTIN7httplib6ServerE");
const abi::__class_type_info httplibServerType("N7httplib6ServerE");

extern const abi::__si_class_type_info httplibSSLServerType asm("_ZTIN7httplib9SSLServerE");
const abi::__si_class_type_info httplibSSLServerType("N7httplib9SSLServerE", &httplibServerType);
