// End of preprocessing: the report's footer and its display.
#include "libkzm1_pp_end.h"

#include "Q_files.h"
#include "Q_report.h"
#include "Q_status.h"

static const char REPORT[] = "pp/pp.htm";

void kzm1_pp_end(int /*unused*/, char* /*s_unused*/)
{
    FILE* f = Q_opena_or_die("%s", REPORT);
    const bool written = fprintf(f, "%s", Q_HTML_FOOTER) >= 0 && fflush(f) == 0;
    if (fclose(f) != 0 || !written) Q_error("File '%s' not writable", REPORT);
    kzm1_print_text('a', "Calling web browser to display the report");
    Q_open_browser_local("%s", REPORT);
    kzm1_print('o');
    kzm1_print('d');
}
