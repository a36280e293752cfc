# The command line on the same rows as an R call: the rows written as a CSV file (times with 17
# significant digits, so that they read back to the same doubles), the binary run on it with
# --format json, and the JSON read with jsonlite, whose numbers are the C library's correctly
# rounded ones. The binary is $SPTREND_BINARY (scripts/r-package sets it to the project's
# build/test/sptrend); without it the tests compare with the numbers kept in cli_numbers.csv,
# which cli_reference_rows() wrote from the same runs.

sptrend_binary <- function() {
  path <- Sys.getenv("SPTREND_BINARY")
  if (nzchar(path) && file.exists(path)) path else NULL
}

# The cases compared with the command line: the R call's arguments and the command line's.
cli_cases <- list(
  lung = list(formula = survival::Surv(time, status) ~ ph.ecog, data = "lung", args = list(),
              cli = character()),
  lung_fh = list(formula = survival::Surv(time, status) ~ sex, data = "lung", args = list(fh = list(c(0, 1), c(1, 1))),
                 cli = c("--fh", "0,1", "--fh", "1,1")),
  veteran = list(formula = survival::Surv(time, status) ~ celltype, data = "veteran",
                 args = list(permutations = 3000, seed = 7), cli = c("--permutations", "3000", "--seed", "7")),
  pbc = list(formula = survival::Surv(time, status == 2) ~ stage, data = "pbc", args = list(scores = "values"),
             cli = c("--scores", "values"))
)

case_data <- function(case) getExportedValue("survival", case$data)

case_result <- function(case) do.call(trend_test, c(list(case$formula, case_data(case)), case$args))

# The rows of the case as a CSV file of time, status (0/1) and group, with the group labels'
# order for --order.
case_file <- function(case) {
  data <- case_data(case)
  frame <- model.frame(case$formula, data = data)
  y <- model.response(frame)
  group <- frame[[2L]]
  file <- tempfile(fileext = ".csv")
  lines <- c("time,status,group",
             paste(sprintf("%.17g", y[, "time"]), y[, "status"], paste0("\"", as.character(group), "\""), sep = ","))
  writeLines(lines, file)
  order <- if (is.factor(group)) c("--order", paste(levels(droplevels(group)), collapse = ",")) else character()
  list(file = file, order = order)
}

# The command line's JSON document of the case.
cli_json <- function(case, binary) {
  input <- case_file(case)
  on.exit(unlink(input$file))
  out <- system2(binary, c(input$order, case$cli, "--format", "json", input$file), stdout = TRUE, stderr = FALSE)
  jsonlite::fromJSON(paste(out, collapse = "\n"), simplifyVector = FALSE)
}

# The command line's schemes and groups of a case as data frames of numbers and texts
# (null as NA), from the binary or from the kept numbers.
as_frame <- function(records) {
  keys <- unique(unlist(lapply(records, names)))
  columns <- lapply(keys, function(key) {
    values <- lapply(records, function(r) if (is.null(r[[key]])) NA else r[[key]])
    if (any(vapply(values, is.character, TRUE))) vapply(values, function(v) as.character(v), "")
    else vapply(values, function(v) as.numeric(v), 0)
  })
  structure(columns, names = keys, class = "data.frame", row.names = seq_along(records))
}

kept_numbers <- function(name, table) {
  kept <- utils::read.csv(test_path("cli_numbers.csv"), colClasses = "character")
  kept <- kept[kept$case == name & kept$table == table, ]
  rows <- split(kept, factor(kept$row, levels = unique(kept$row)))
  records <- lapply(rows, function(r) {
    values <- lapply(seq_len(nrow(r)), function(k) {
      if (r$kind[k] == "text") r$value[k] else if (r$value[k] == "") NA_real_ else sptrend:::read_numbers(r$value[k])
    })
    structure(values, names = r$key)
  })
  as_frame(unname(records))
}

cli_reference <- function(name) {
  binary <- sptrend_binary()
  if (is.null(binary)) {
    return(list(schemes = kept_numbers(name, "schemes"), groups = kept_numbers(name, "groups")))
  }
  json <- cli_json(cli_cases[[name]], binary)
  list(schemes = as_frame(json$schemes), groups = as_frame(json$groups))
}

# The kept numbers of every case from the binary, in the form kept_numbers() reads
# (run by hand after a change of the numbers: write.csv(cli_reference_rows(), ..., row.names = FALSE)).
cli_reference_rows <- function() {
  binary <- sptrend_binary()
  rows <- list()
  for (name in names(cli_cases)) {
    json <- cli_json(cli_cases[[name]], binary)
    for (table in c("schemes", "groups")) {
      for (k in seq_along(json[[table]])) {
        record <- json[[table]][[k]]
        for (key in names(record)) {
          value <- record[[key]]
          kind <- if (is.character(value)) "text" else "number"
          text <- if (is.null(value)) "" else if (is.character(value)) value else sprintf("%.17g", value)
          rows[[length(rows) + 1L]] <- data.frame(case = name, table = table, row = k, key = key, kind = kind,
                                                  value = text)
        }
      }
    }
  }
  do.call(rbind, rows)
}
