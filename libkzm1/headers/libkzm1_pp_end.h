// End of preprocessing: completes the report pp/pp.htm and shows it.
#ifndef LIBKZM1_PP_END_H
#define LIBKZM1_PP_END_H

// Appends the footer to pp/pp.htm, unless the report already ends with it,
// and opens it in the web browser. Neither argument is used. Returns 0 (any
// failure is fatal).
int kzm1_pp_end(int unused, char* s_unused);

#endif
