/* The wizard module's bytes, compiled into the executable at build time.
 * g_WizardModuleImage holds the whole shared object; g_WizardModuleImageEnd
 * is just past its last byte. A build that installs the module as a file
 * carries none: the two are the same address. Read-only; any thread. */
#ifndef ORVEX_WIZARD_MODULE_FILE
#define ORVEX_WIZARD_MODULE_INCLUDE ""
#else
#define ORVEX_WIZARD_MODULE_INCLUDE ".incbin \"" ORVEX_WIZARD_MODULE_FILE "\"\n"
#endif
__asm__(".section .rodata\n"
        ".balign 64\n"
        ".globl g_WizardModuleImage\n"
        ".type g_WizardModuleImage, @object\n"
        "g_WizardModuleImage:\n"
        ORVEX_WIZARD_MODULE_INCLUDE
        ".globl g_WizardModuleImageEnd\n"
        ".type g_WizardModuleImageEnd, @object\n"
        "g_WizardModuleImageEnd:\n"
        ".previous\n");
