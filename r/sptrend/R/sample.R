# The sample of a formula and a data frame, as the analysis takes it: each row's time, status
# (0/1), group number in trend order and stratum number, the rows with a missing value left
# out and counted, and the words the report uses for the columns.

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

# The time and status of a Surv response of right-censored data.
survival_columns <- function(y, formula) {
  if (!inherits(y, "Surv")) {
    stop("the formula's left side must be a Surv(time, status) object", call. = FALSE)
  }
  if (!identical(attr(y, "type"), "right")) {
    stop("Surv(time, status) must be right-censored data (Surv type \"right\"); this one is of type \"",
         attr(y, "type"), "\"", call. = FALSE)
  }
  lhs <- formula[[2L]]
  names <- if (is.call(lhs) && length(lhs) >= 3L) {
    c(deparse1(lhs[[2L]]), deparse1(lhs[[3L]]))
  } else {
    c("time", "status")
  }
  list(time = as.numeric(y[, "time"]), status = as.integer(y[, "status"]), names = names)
}

# The model frame, evaluated so that a status value Surv cannot read is an error rather than
# a row dropped with a warning.
status_checked_frame <- function(tt, data) {
  withCallingHandlers(model.frame(tt, data = data, na.action = function(x) x),
    warning = function(w) {
      if (grepl("status", conditionMessage(w), ignore.case = TRUE)) {
        stop("the status is not a status code (expected 0/1, 1/2 or TRUE/FALSE, or a condition such as ",
             "status == \"dead\"): ", conditionMessage(w), call. = FALSE)
      }
    })
}

# The groups of a group variable, in trend order: a factor's levels as they are ordered, the
# numbers of a numeric variable ascending, FALSE before TRUE. `codes` numbers each row's group
# (NA where it is missing); `values` are the groups' numbers when every group is one.
group_coding <- function(x, name) {
  if (is.character(x)) {
    stop("the group ", name, " is a character column, which has no trend order; make it a factor with ",
         "the levels in trend order: factor(", name, ", levels = c(...))", call. = FALSE)
  }
  if (is.factor(x)) {
    values <- suppressWarnings(as.numeric(levels(x)))
    return(list(labels = levels(x), codes = as.integer(x), values = values, numeric = !anyNA(values)))
  }
  if (is.logical(x)) {
    return(list(labels = c("FALSE", "TRUE"), codes = as.integer(x) + 1L, values = c(0, 1), numeric = TRUE))
  }
  if (is.numeric(x)) {
    values <- sort(unique(x[!is.na(x)]))
    if (any(!is.finite(values))) stop("the group ", name, " holds a value that is not finite", call. = FALSE)
    return(list(labels = as.character(values), codes = match(x, values), values = values, numeric = TRUE))
  }
  stop("the group ", name, " must be a factor, a number or logical; it is of class ",
       paste(class(x), collapse = "/"), call. = FALSE)
}

# The groups that hold rows, renumbered 1..G in their order.
used_groups <- function(coding, keep) {
  used <- sort(unique(coding$codes[keep]))
  list(labels = coding$labels[used], codes = match(coding$codes[keep], used), values = coding$values[used],
       numeric = coding$numeric)
}

# The trend coefficients of the groups by the command line's rules: "equal" 0..G-1, "values"
# the groups' own numbers, or one finite number per group.
group_scores <- function(scores, groups, name) {
  G <- length(groups$labels)
  if (is.null(scores) || identical(scores, "equal")) return(list(origin = "equal", scores = seq_len(G) - 1))
  if (identical(scores, "values")) {
    if (!groups$numeric) {
      stop("scores = \"values\" needs numeric groups, and the groups of ", name, " are text; use scores = ",
           "\"equal\" or a numeric vector of scores", call. = FALSE)
    }
    return(list(origin = "values", scores = as.numeric(groups$values)))
  }
  if (is.numeric(scores) && !is.object(scores)) {
    if (length(scores) != G) {
      stop("scores gives ", length(scores), " score", if (length(scores) == 1L) "" else "s", " for ", G,
           " groups (", paste(groups$labels, collapse = ", "), ")", call. = FALSE)
    }
    if (any(!is.finite(scores))) stop("scores gives a score that is not finite", call. = FALSE)
    return(list(origin = "list", scores = as.numeric(scores)))
  }
  stop("scores must be \"equal\", \"values\" or a numeric vector with one score per group", call. = FALSE)
}

# The rows of the formula's variables in `data` as the analysis takes them.
prepare_sample <- function(formula, data, scores = NULL, source = "data") {
  formula <- formula_in_reach(formula)
  parts <- formula_terms(formula, data)
  frame <- status_checked_frame(parts$terms, data)
  surv <- survival_columns(model.response(frame), formula)
  coding <- group_coding(frame[[parts$group]], parts$group)
  stratum <- if (is.null(parts$strata)) NULL else as.factor(frame[[parts$strata]])
  missing <- cbind(time = is.na(surv$time), status = is.na(surv$status), group = is.na(coding$codes),
                   strata = if (is.null(stratum)) FALSE else is.na(stratum))
  keep <- !apply(missing, 1L, any)
  if (!any(keep)) stop("no row has a time, a status and a group", call. = FALSE)
  groups <- used_groups(coding, keep)
  chosen <- group_scores(scores, groups, parts$group)
  sample <- list(time = surv$time[keep], status = surv$status[keep], group = groups$codes,
                 group_labels = groups$labels, group_scores = chosen$scores, numeric_groups = groups$numeric,
                 scores_origin = chosen$origin, stratum = NULL, stratum_labels = NULL,
                 columns = c(surv$names, parts$group), source = source,
                 dropped = as.integer(c(colSums(missing), sum(!keep))))
  if (!is.null(stratum)) {
    stratum <- droplevels(stratum[keep])
    sample$stratum <- as.integer(stratum)
    sample$stratum_labels <- levels(stratum)
  }
  sample
}
