/* A DLL that imports tolk_dependency.dll, which no system folder holds: it
   loads only where that DLL is found by the search of its imports. */
__declspec(dllimport) int tolk_dependency_value(void);
__declspec(dllexport) int tolk_importer_value(void) { return tolk_dependency_value(); }
