# The columns of a formula's variables in a data frame, as the binding takes them: each row's
# time, status, group number in trend order and stratum number, with the groups' labels and the
# words the report uses for the columns. The binding drops and counts the rows with a missing
# value and decodes the status.

# The formula's environment with Surv() and strata() of the survival package in reach, so that
# `Surv(time, status) ~ group + strata(x)` works whether survival is attached or not.
formula_in_reach <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("formula must be Surv(time, status) ~ group, with an optional + strata(x)", call. = FALSE)
  }
  env <- new.env(parent = environment(formula) %||% globalenv())
  env$Surv <- survival::Surv
  env$strata <- survival::strata
  environment(formula) <- env
  formula
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The parts of the formula: the response, the group term and the strata term (or NULL).
formula_terms <- function(formula, data) {
  tt <- terms(formula, specials = "strata", data = data)
  labels <- attr(tt, "term.labels")
  strata_at <- attr(tt, "specials")$strata
  # specials count the variables, the response first; the term labels do not hold it.
  strata_labels <- if (is.null(strata_at)) character() else rownames(attr(tt, "factors"))[strata_at]
  group_labels <- setdiff(labels, strata_labels)
  if (length(group_labels) != 1L) {
    stop("the formula's right side must name one group variable (and optionally + strata(x)); found ",
         if (length(group_labels) == 0L) "none" else paste(group_labels, collapse = ", "), call. = FALSE)
  }
  if (length(strata_labels) > 1L) {
    stop("give the strata as one strata() term: strata(x, y)", call. = FALSE)
  }
  list(terms = tt, group = group_labels, strata = if (length(strata_labels)) strata_labels else NULL)
}

# Whether `f` names survival's Surv: Surv or survival::Surv.
is_surv_function <- function(f) {
  identical(f, quote(Surv)) || identical(f, quote(survival::Surv))
}

# A numeric or logical column as the binding reads it: integers, doubles or logicals, as they
# are when they are such a vector already (no copy), else as doubles.
plain_column <- function(x) {
  if ((is.integer(x) || is.double(x) || is.logical(x)) && !is.object(x)) x else as.double(x)
}

# The time and status of the formula's left side. Surv(time, status) with two arguments is read
# from their columns as Surv reads them (the analysis decodes 0/1, 1/2 and logical statuses);
# any other right-censored Surv object is evaluated whole.
survival_columns <- function(formula, data) {
  lhs <- formula[[2L]]
  env <- environment(formula)
  if (is.call(lhs) && is_surv_function(lhs[[1L]]) && length(lhs) == 3L &&
      all(names(as.list(lhs))[-1L] %in% c("", "time", "event"))) {
    time <- eval(lhs[[2L]], data, env)
    status <- eval(lhs[[3L]], data, env)
    if (!is.numeric(time)) stop("Surv(time, status): the time must be numeric", call. = FALSE)
    if (!is.numeric(status) && !is.logical(status)) {
      stop("Surv(time, status): the status must be 0/1, 1/2 or TRUE/FALSE, or a condition such as ",
           "status == \"dead\"", call. = FALSE)
    }
    if (length(status) != length(time)) stop("Surv(time, status): time and status differ in length", call. = FALSE)
    names <- c(deparse1(lhs[[2L]]), deparse1(lhs[[3L]]))
    # Integers, doubles and logicals go to the binding as they are, which reads each type.
    return(list(time = plain_column(time), status = plain_column(status), names = names))
  }
  y <- withCallingHandlers(eval(lhs, data, env),
    warning = function(w) {
      if (grepl("status", conditionMessage(w), ignore.case = TRUE)) {
        stop("the status is not a status code (expected 0/1, 1/2 or TRUE/FALSE, or a condition such as ",
             "status == \"dead\"): ", conditionMessage(w), call. = FALSE)
      }
    })
  if (!inherits(y, "Surv")) {
    stop("the formula's left side must be a Surv(time, status) object", call. = FALSE)
  }
  if (!identical(attr(y, "type"), "right")) {
    stop("Surv(time, status) must be right-censored data (Surv type \"right\"); this one is of type \"",
         attr(y, "type"), "\"", call. = FALSE)
  }
  list(time = as.double(y[, "time"]), status = as.double(y[, "status"]), names = c("time", "status"))
}

# The groups of a group variable, in trend order: a factor's levels as they are ordered, the
# numbers of a numeric variable ascending, FALSE before TRUE. The column goes to the binding as
# it is (a factor's codes, the logicals, the numbers), which numbers the groups that hold rows;
# `labels` and `values` are a factor's or a logical's levels and their numbers (NA for a level
# that is not one).
group_coding <- function(x, name) {
  if (is.character(x)) {
    stop("the group ", name, " is a character column, which has no trend order; make it a factor with ",
         "the levels in trend order: factor(", name, ", levels = c(...))", call. = FALSE)
  }
  if (is.factor(x)) {
    values <- suppressWarnings(as.numeric(levels(x)))
    return(list(kind = "codes", column = x, labels = levels(x), values = values, numeric = !anyNA(values)))
  }
  if (is.logical(x)) {
    return(list(kind = "logical", column = x, labels = c("FALSE", "TRUE"), values = c(0, 1), numeric = TRUE))
  }
  if (is.numeric(x)) {
    return(list(kind = "numbers", column = x, labels = NULL, values = NULL, numeric = TRUE))
  }
  stop("the group ", name, " must be a factor, a number or logical; it is of class ",
       paste(class(x), collapse = "/"), call. = FALSE)
}

# The scores as the analysis takes them: a rule's name, or the list of numbers.
score_input <- function(scores) {
  if (is.null(scores)) return(list(rule = "equal", list = numeric()))
  if (identical(scores, "equal") || identical(scores, "values")) return(list(rule = scores, list = numeric()))
  if (is.numeric(scores) && !is.object(scores)) return(list(rule = "list", list = as.double(scores)))
  stop("scores must be \"equal\", \"values\" or a numeric vector with one score per group", call. = FALSE)
}

# The columns of the formula's variables in `data` as the analysis takes them; the analysis
# drops the rows with a missing value and the groups and strata without rows.
prepare_sample <- function(formula, data, scores = NULL, source = "data") {
  formula <- formula_in_reach(formula)
  parts <- formula_terms(formula, data)
  env <- environment(formula)
  surv <- survival_columns(formula, data)
  coding <- group_coding(eval(str2lang(parts$group), data, env), parts$group)
  chosen <- score_input(scores)
  sample <- list(time = surv$time, status = surv$status, group = coding$column, group_kind = coding$kind,
                 group_labels = coding$labels, group_values = as.double(coding$values), numeric_groups = coding$numeric,
                 scores_origin = chosen$rule, score_list = chosen$list, stratum = NULL, stratum_labels = NULL,
                 columns = c(surv$names, parts$group), source = source)
  if (!is.null(parts$strata)) {
    # strata() gives a factor, whose codes the binding reads.
    stratum <- as.factor(eval(str2lang(parts$strata), data, env))
    sample$stratum <- stratum
    sample$stratum_labels <- levels(stratum)
    sample$strata_column <- parts$strata
  }
  lengths <- lengths(sample[c("time", "status", "group", "stratum")])
  if (any(lengths[lengths > 0] != length(sample$time))) {
    stop("the formula's variables differ in length", call. = FALSE)
  }
  sample
}
