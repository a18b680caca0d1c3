// End of preprocessing: the report's footer and its display.
#include "libkzm1_pp_end.h"
#include "libkzm1_reports.h"

#include <cstring>
#include <string>

#include "Q_files.h"
#include "Q_outputs.h"
#include "Q_report.h"
#include "Q_status.h"

static const char REPORT[] = "pp/pp.htm";

// True when the file ends with the text (a report completed earlier).
static bool ends_with(const char* path, const char* text)
{
    FILE* f = Q_openr_or_die("%s", path);
    const long n = (long)strlen(text);
    std::string tail((size_t)n, '\0');
    const bool found = fseek(f, -n, SEEK_END) == 0 && fread(&tail[0], 1, (size_t)n, f) == (size_t)n &&
                       tail == text;
    fclose(f);
    return found;
}

int kzm1_pp_end(int /*unused*/, char* /*s_unused*/)
{
    // A second run leaves the completed report as it is.
    if (!ends_with(REPORT, Q_HTML_FOOTER)) {
        FILE* f = Q_opena_or_die("%s", REPORT);
        Q_closew_or_die(f, fprintf(f, "%s", Q_HTML_FOOTER) >= 0);
    }
    kzm1_show_report(REPORT);
    kzm1_print('d');
    return 0;
}
