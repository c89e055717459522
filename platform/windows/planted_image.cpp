// A test image that breaks each rule the image check holds (test-only, never a driver): a routine from a module
// that is none of the four, a routine a fake ndis.sys claims, a writable code section, another entry, GUI subsystem.
extern "C" void PlantedRoutine();
extern "C" void NdisPlantedNotExported();

__asm__(".section .wtext,\"wx\"\n"
        ".globl planted_writable_code\n"
        "planted_writable_code:\n"
        "  ret\n"
        ".text\n");

extern "C" long PlantedEntry(void*, void*) {
    PlantedRoutine();
    NdisPlantedNotExported();
    return 0;
}

extern "C" long DriverEntry(void*, void*) { return 1; }
