/* The wizard module's bytes, compiled into the executable at build time.
 * g_WizardModuleImage holds the whole shared object; g_WizardModuleImageEnd
 * is just past its last byte. Read-only; any thread. */
__asm__(".section .rodata\n"
        ".balign 64\n"
        ".globl g_WizardModuleImage\n"
        ".type g_WizardModuleImage, @object\n"
        "g_WizardModuleImage:\n"
        ".incbin \"" ORVEX_WIZARD_MODULE_FILE "\"\n"
        ".globl g_WizardModuleImageEnd\n"
        ".type g_WizardModuleImageEnd, @object\n"
        "g_WizardModuleImageEnd:\n"
        ".previous\n");
