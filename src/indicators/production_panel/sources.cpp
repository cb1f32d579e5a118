/*
 * Builds the SQL that reads one page of raw rows for a generation panel, together with the values
 * that go with it. Constant code lists become LIKE patterns inside a shared WITH head, and seven
 * source bodies (attendances, procedures, children, elderly, appointments, visits, vaccines)
 * select from its named subqueries. tarnel_360_source_sql joins the head, one body and an outer
 * SELECT that drops rows without a category and pages by order_by. tarnel_360_source_params lists
 * the values in the order of the $ numbers, so the two must change together. The head, the bodies
 * and the wrapper are tied only by SQL aliases and column names written as text.
 */
#include "indicators/production_panel/sources.hpp"

#include <limits>
#include <map>
#include <stdexcept>

#include "indicators/engine/team_scope.hpp"

namespace quorvel::indicators {

namespace {

using Codes = std::vector<const char*>;

// The panel's own code lists (they differ from the indicator reports' lists).
const Codes CIAP_PRENATAL = {"W78", "W79", "W81", "W84", "W85", "ABP001"};
// Serves in two forms: with pipes against the code text stored on an attendance, and without them
// against single codes of the CIAP dimension in the puerperio subquery.
const Codes CIAP_PUERPERIO = {"48",  "49",  "P29", "W18", "W19", "W70", "W90",
                              "W91", "W92", "W93", "W94", "W95", "W96", "ABP002"};
// W82 is also in the sexual health list. The categories are tested independently, so one
// attendance can earn both C3INT and C7SX.
const Codes CIAP_EXCLUSAO = {"W82", "W83"};
// Shares W79 with the prenatal list and W82 with the exclusion list. ABP022 and ABP023 appear
// again among the procedure codes further down, where they are matched against other columns.
const Codes CIAP_SAUDE_SEXUAL = {"B25", "W02", "W10", "W11", "W12", "W13", "W14", "W15", "W79", "W82", "X01",
                                 "X02", "X03", "X04", "X05", "X06", "X07", "X08", "X09", "X10", "X11", "X12",
                                 "X13", "X23", "X24", "X82", "X89", "Y14", "ABP003", "ABP022", "ABP023"};
// Holds three-character and four-character codes side by side because the piped pattern matches
// whole codes only: '%|O12|%' does not find '|O120|'. A new subcode therefore needs its own entry
// even when its parent is listed.
const Codes CID_PRENATAL = {
    "O11",  "O120", "O121", "O122", "O13",  "O140", "O141", "O149", "O150", "O151", "O159", "O16",  "O200", "O208",
    "O209", "O210", "O211", "O212", "O218", "O219", "O220", "O221", "O222", "O223", "O224", "O225", "O228", "O229",
    "O230", "O231", "O232", "O233", "O234", "O235", "O239", "O299", "O300", "O301", "O302", "O308", "O309", "O311",
    "O312", "O318", "O320", "O321", "O322", "O323", "O324", "O325", "O326", "O328", "O329", "O330", "O331", "O332",
    "O333", "O334", "O335", "O336", "O337", "O338", "O752", "O753", "O990", "O991", "O992", "O993", "O994", "O240",
    "O241", "O242", "O243", "O244", "O249", "O25",  "O260", "O261", "O263", "O264", "O265", "O268", "O269", "O280",
    "O281", "O282", "O283", "O284", "O285", "O288", "O289", "O290", "O291", "O292", "O293", "O294", "O295", "O296",
    "O298", "O339", "O340", "O341", "O342", "O343", "O344", "O345", "O346", "O347", "O348", "O349", "O350", "O351",
    "O352", "O353", "O354", "O355", "O356", "O357", "O358", "O359", "O360", "O361", "O362", "O363", "O365", "O366",
    "O367", "O368", "O369", "O40",  "O410", "O411", "O418", "O419", "O430", "O431", "O438", "O439", "O440", "O441",
    "O460", "O468", "O469", "O470", "O471", "O479", "O48",  "O995", "O996", "O997", "Z640", "O10",  "O12",  "O14",
    "O15",  "O20",  "O21",  "O22",  "O23",  "O24",  "O26",  "O28",  "O29",  "O30",  "O31",  "O32",  "O33",  "O34",
    "O35",  "O36",  "O41",  "O43",  "O44",  "O46",  "O47",  "O98",  "Z34",  "Z35",  "Z36",  "Z321", "Z33",  "Z340",
    "Z348", "Z349", "Z350", "Z351", "Z352", "Z353", "Z354", "Z357", "Z358", "Z359"};
// Also used without pipes in the puerperio subquery, where '%O10%' matches O100 to O109 too. An
// entry added here so widens the window search more than it widens the test on the attendance's
// own code text.
const Codes CID_PUERPERIO = {"F53",  "F530", "F531", "F538", "F539", "O10",  "O100", "O101", "O102", "O103", "O104",
                             "O109", "O85",  "O86",  "O87",  "O90",  "O91",  "O92",  "O94",  "O98",  "O99",  "M830",
                             "O152", "O266", "O722", "O723", "Z391", "Z392", "O860", "O861", "O862", "O863", "O864",
                             "O868", "O870", "O871", "O872", "O873", "O878", "O879", "O900", "O901", "O902", "O903",
                             "O904", "O905", "O908", "O909", "O910", "O911", "O912", "O920", "O921", "O922", "O923",
                             "O924", "O925", "O926", "O927", "O998", "Z39"};
// O03, O04 and Z303 are in the sexual health list as well, so these codes can earn C3INT and C7SX
// on the same row.
const Codes CID_EXCLUSAO = {"O02", "O021", "O03", "O04", "O05", "O06", "Z303"};
const Codes CID_SAUDE_SEXUAL = {
    "N80",  "N800", "N801", "N802", "N803", "N804", "N805", "N806", "N808", "N809", "N91",  "N910", "N911", "N912",
    "N913", "N914", "N915", "N92",  "N920", "N921", "N922", "N923", "N924", "N925", "N926", "N93",  "N930", "N938",
    "N939", "N94",  "N940", "N941", "N942", "N943", "N944", "N945", "N946", "N948", "N949", "N95",  "N950", "N951",
    "N952", "N953", "N958", "N959", "N96",  "N97",  "N970", "N971", "N972", "N973", "N974", "N978", "N979", "O03",
    "O04",  "R102", "T742", "Y050", "Y051", "Y052", "Y053", "Y054", "Y055", "Y056", "Y057", "Y058", "Y059", "Z123",
    "Z124", "Z205", "Z206", "Z30",  "Z300", "Z301", "Z302", "Z303", "Z304", "Z305", "Z308", "Z309", "Z31",  "Z310",
    "Z311", "Z312", "Z313", "Z314", "Z315", "Z316", "Z318", "Z319", "Z320", "Z600", "Z630", "Z640", "Z70",  "Z700",
    "Z701", "Z702", "Z703", "Z708", "Z709", "Z717", "Z725"};
// fai_sql looks for these among the evaluated procedures only (C3TRA), fp_sql among the performed
// ones (C3TRR).
const Codes SIGTAP_TESTE_RAPIDO = {"0214010040", "0214010279", "0214010058", "0213010780", "0213010500",
                                   "0214010074", "0214010082", "0214010252", "0202031098", "0202031110",
                                   "0202031179", "0214010090", "0214010309", "0202030059", "0202030679",
                                   "0214010104", "0214010236", "0202030784", "0202030970", "0213010208"};
const Codes SIGTAP_HEMOGLOBINA = {"0202010503", "ABEX008"};
const Codes SIGTAP_MAMOGRAFIA = {"0204030030", "0204030188", "ABP023", "ABEX010"};
const Codes SIGTAP_PCCU = {"0201020033", "0203010086", "0203010019", "0201020076",
                           "0201020084", "ABEX001",    "ABP022",     "ABPG010"};
// The has_diabetes flag of base_fai does not read this list: it has its own prefixes E10, E11 and
// E14 written in the SQL. A change to what counts as diabetes has to be made in both places.
const Codes CID_DIABETICO = {"E100", "E101", "E102", "E103", "E104", "E105", "E106", "E107", "E108", "E109", "E11",
                             "E110", "E112", "E113", "E114", "E115", "E116", "E117", "E118", "E119", "E14",  "E140",
                             "E141", "E142", "E143", "E144", "E145", "E146", "E147", "E148", "E149", "E111"};
const Codes CIAP_DIABETICO = {"T89", "T90"};
// Read by fp_sql alone, for C4EPD.
const Codes SIGTAP_PE_DIABETICO = {"0301040095", "ABPG011"};
// As with diabetes, base_fai repeats these groups as literal prefixes for has_hipertensao, so the
// list and that SQL have to be kept in step.
const Codes CID_HIPERTENSO = {"I10",  "I11",  "I110", "I119", "I12",  "I120", "I129", "I13",  "I130",
                              "I131", "I132", "I139", "I15",  "I150", "I151", "I152", "I158", "I159",
                              "O10",  "O100", "O101", "O102", "O103", "O104", "O109", "O11"};
const Codes CIAP_HIPERTENSO = {"K86", "K87"};

// Writes a list as a PostgreSQL text array of LIKE patterns: {"K86", "K87"} gives ARRAY['%|K86|%',
// '%|K87|%']::TEXT[] with pipe, and '%K86%', '%K87%' without. The codes go in unescaped, so an
// entry must hold no quote, and a percent sign or underscore would act as a wildcard. The cast
// gives an empty list a type too; LIKE ANY over it matches nothing.
std::string pattern_array(const Codes& codes, bool pipe) {
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    out += i ? ", '" : "'";
    out += pipe ? std::string("%|") + codes[i] + "|%" : std::string("%") + codes[i] + "%";
    out += "'";
  }
  return out + "]::TEXT[]";
}

// One named subquery for an occupation group, without the comma after it, which the caller adds.
// It carries two keys: the fact sources join by co_seq_dim_cbo, agd_sql by co_cbo. The LEFT JOIN
// keeps an occupation that tb_cbo lacks, with co_cbo NULL, so it still counts for the fact
// sources.
std::string cbo_group(const char* name, const std::string& rule) {
  return std::string(name) +
         " AS (SELECT t2.co_cbo, t1.co_seq_dim_cbo, t1.nu_cbo, t1.no_cbo FROM public.tb_dim_cbo t1 "
         "LEFT JOIN public.tb_cbo t2 ON t2.co_cbo_2002 = t1.nu_cbo WHERE " +
         rule + ")";
}

// A YYYYMMDD day key as a date (keys that are no day give null).
std::string key_date(const std::string& column) {
  // CASE lets to_date see only keys inside the range: 20240315 becomes 2024-03-15, while 0, a
  // short filler key or NULL gives NULL. Comparisons with that NULL are not true, so date rules
  // simply fail for such rows instead of raising an error.
  return "(CASE WHEN " + column + " BETWEEN 10000101 AND 99991231 THEN to_date(" + column +
         "::TEXT, 'YYYYMMDD') END)";
}

// The WITH clause that each source starts with. The text is the same for all of them, so it is
// built on the first call and kept for the life of the program; the returned reference stays
// valid. PostgreSQL checks a named subquery that a source does not use but does not run it, so the
// unused ones still give the parameters their types. The last subquery ends without a comma
// because the main SELECT follows it.
const std::string& frame_head() {
  static const std::string head = [] {
    std::string s = "WITH filtros AS (SELECT ";
    // Each pair becomes one array column of the single-row subquery filtros, which the sources
    // cross join as fl. The names are repeated as text in fai_sql and fp_sql, so a renamed entry
    // breaks the SQL when it runs, not when it is compiled. The two _txt entries drop the pipes
    // because the dimension columns hold one bare code.
    const std::pair<const char*, std::string> sets[] = {
        {"ciap_prenatal", pattern_array(CIAP_PRENATAL, true)},
        {"ciap_puerperio", pattern_array(CIAP_PUERPERIO, true)},
        {"ciap_puerperio_normal_txt", pattern_array(CIAP_PUERPERIO, false)},
        {"ciap_exclusao", pattern_array(CIAP_EXCLUSAO, true)},
        {"ciap_saude_sexual", pattern_array(CIAP_SAUDE_SEXUAL, true)},
        {"cid_prenatal", pattern_array(CID_PRENATAL, true)},
        {"cid_puerperio", pattern_array(CID_PUERPERIO, true)},
        {"cid_puerperio_normal_txt", pattern_array(CID_PUERPERIO, false)},
        {"cid_exclusao", pattern_array(CID_EXCLUSAO, true)},
        {"cid_saude_sexual", pattern_array(CID_SAUDE_SEXUAL, true)},
        {"sigtap_teste_rapido", pattern_array(SIGTAP_TESTE_RAPIDO, true)},
        {"sigtap_hemoglobina", pattern_array(SIGTAP_HEMOGLOBINA, true)},
        {"sigtap_mamografia", pattern_array(SIGTAP_MAMOGRAFIA, true)},
        {"sigtap_pccu", pattern_array(SIGTAP_PCCU, true)},
        {"cid_diabetico", pattern_array(CID_DIABETICO, true)},
        {"ciap_diabetico", pattern_array(CIAP_DIABETICO, true)},
        {"sigtap_pe_diabetico", pattern_array(SIGTAP_PE_DIABETICO, true)},
        {"cid_hipertenso", pattern_array(CID_HIPERTENSO, true)},
        {"ciap_hipertenso", pattern_array(CIAP_HIPERTENSO, true)}};
    bool first = true;
    for (const auto& [name, arr] : sets) {
      s += (first ? "" : ", ") + arr + " AS " + name;
      first = false;
    }
    // Every parameter is typed in the head, whichever source follows it.
    s += ", $7::TEXT[] AS unidade_scope_cnes), ";
    // The scope of units comes from $6 as dimension keys. Sources join this subquery to drop
    // records of other units, so an empty list leaves them without rows.
    s += "unidade_valida AS (SELECT co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude "
         "FROM public.tb_dim_unidade_saude WHERE st_registro_valido = 1 "
         "AND co_seq_dim_unidade_saude = ANY($6::BIGINT[])), ";
    // Teams in force of two team types, with their dimension key when there is one. An INE with
    // several dimension rows gives several rows here, each with its own key, which suits the joins
    // by key. agd_sql joins by co_seq_equipe instead and so has to pick one row itself.
    s += "equipe_valida AS (SELECT e.co_seq_equipe, e.nu_ine, e.no_equipe, te.sg_tipo_equipe, te.nu_ms, "
         "de.co_seq_dim_equipe FROM public.tb_equipe e "
         "JOIN public.tb_tipo_equipe te ON te.co_seq_tipo_equipe = e.tp_equipe "
         "LEFT JOIN public.tb_dim_equipe de ON de.nu_ine = e.nu_ine "
         "WHERE e.st_ativo = 1 AND te.nu_ms IN ('70', '76')), ";
    // The team dimension's rows of the municipality's teams, whatever their
    // type (the not-informed row, key 1, is none).
    s += "equipe_municipio AS MATERIALIZED (SELECT DISTINCT d.co_seq_dim_equipe FROM public.tb_dim_equipe d "
         "JOIN public.tb_equipe t ON t.nu_ine = d.nu_ine "
         "JOIN public.tb_unidade_saude us ON us.co_seq_unidade_saude = t.co_unidade_saude "
         "WHERE d.co_seq_dim_equipe <> 1 AND us.nu_cnes::TEXT = ANY($7::TEXT[])), ";
    // The group behind the me alias, which most categories test. It also limits the qualifying
    // attendance of the person sources and the appointments.
    s += cbo_group("medico_enfermeiro",
                   "t1.nu_cbo LIKE ANY (ARRAY['2251%', '2252%', '2253%', '2231%', '2235%'])") + ", ";
    // Exact occupations, each of which also falls under a prefix of medico_enfermeiro (225142
    // under 2251, 223505 under 2235), so a row of this group has its nu_cbo and no_cbo filled from
    // me.
    s += cbo_group("c1_cbo",
                   "t1.nu_cbo IN ('225142', '225170', '225130', '225125', '225250', '223565', '223505')") + ", ";
    // Occupations accepted for home visits. 322255 also starts with 3222, so it belongs to
    // tecnicos as well.
    s += cbo_group("tacs_acs", "t1.nu_cbo IN ('515105', '322255')") + ", ";
    s += cbo_group("tecnicos", "t1.nu_cbo LIKE '3222%'") + ", ";
    // The prefix 2234 is in this group and in the next one, so such a professional matches both dn
    // and ff: C4HSA and C4HR through this one, C4EPD through the other.
    s += cbo_group("dent_nutri", "t1.nu_cbo LIKE ANY (ARRAY['2232%', '2234%', '2237%'])") + ", ";
    s += cbo_group("farm_fisio_tera", "t1.nu_cbo LIKE ANY (ARRAY['2234%', '2236%', '2239%'])") + ", ";
    // The puerperium window of each citizen: among the qualifying problem
    // events that end (or start) within 42 days of the quadrimestre, the
    // latest evolution of each problem, then the citizen's latest day. An
    // evolution outside the window (a problem closed after the
    // quadrimestre) leaves the problem's earlier ones in it.
    const std::string event_day = key_date("(CASE WHEN a.co_dim_data_fim_problema BETWEEN 10000101 AND 99991231 "
                                           "THEN a.co_dim_data_fim_problema ELSE a.co_dim_data_inicio_problema END)");
    // The inner DISTINCT ON keeps one event per problem, the highest situation key first and then
    // the highest evolution; the outer one keeps one row per citizen, so the join in base_fai
    // cannot multiply attendances. The day filter has to stay inside the inner query, before a row
    // is picked. With a quadrimestre starting on 2024-01-01, an event of 2023-11-25 stays (its
    // window ends 2024-01-06) and one of 2023-11-15 does not (2023-12-27).
    s += "puerperio AS (SELECT DISTINCT ON (x.co_fat_cidadao_pec) x.co_fat_cidadao_pec, x.d AS data_parto_no_qd, "
         "x.d + 42 AS dt_fim_puerperio_no_qd FROM (SELECT DISTINCT ON (a.nu_uuid_problema) a.co_fat_cidadao_pec, " +
         event_day +
         " AS d FROM public.tb_fat_atd_ind_problemas a "
         "LEFT JOIN public.tb_dim_ciap dc ON dc.co_seq_dim_ciap = a.co_dim_ciap "
         "LEFT JOIN public.tb_dim_cid dd ON dd.co_seq_dim_cid = a.co_dim_cid CROSS JOIN filtros fl "
         "WHERE (a.co_dim_data_fim_problema BETWEEN 10000101 AND 99991231 "
         "OR a.co_dim_data_inicio_problema BETWEEN 10000101 AND 99991231) "
         "AND (dc.nu_ciap LIKE ANY (fl.ciap_puerperio_normal_txt) OR dd.nu_cid LIKE ANY (fl.cid_puerperio_normal_txt)) "
         "AND a.co_fat_cidadao_pec IS NOT NULL AND " + event_day + " <= $3::DATE AND " + event_day +
         " + 42 >= $2::DATE "
         "ORDER BY a.nu_uuid_problema, a.co_dim_situacao_problema DESC NULLS LAST, "
         "a.co_sequencial_evolucao DESC NULLS LAST) x "
         "ORDER BY x.co_fat_cidadao_pec, x.d DESC), ";
    // One row per attendance of the quadrimestre with the citizen's
    // puerperium window and the attendance's own diabetes and hypertension
    // problems. Nothing in it depends on the other attendances, so a page
    // reads only the attendances of its own key range.
    s += "base_fai AS (SELECT f.*, pu.data_parto_no_qd, pu.dt_fim_puerperio_no_qd, "
         "COALESCE(pr.has_diabetes, FALSE) AS has_diabetes, COALESCE(pr.has_hipertensao, FALSE) AS has_hipertensao "
         "FROM public.tb_fat_atendimento_individual f "
         "LEFT JOIN puerperio pu ON pu.co_fat_cidadao_pec = f.co_fat_cidadao_pec "
         "LEFT JOIN LATERAL (SELECT BOOL_OR(c.nu_ciap IN ('T89', 'T90') OR d.nu_cid LIKE 'E10%' OR d.nu_cid LIKE "
         "'E11%' OR d.nu_cid LIKE 'E14%') AS has_diabetes, BOOL_OR(c.nu_ciap IN ('K86', 'K87') OR d.nu_cid LIKE "
         "ANY (ARRAY['I10%', 'I11%', 'I12%', 'I13%', 'I15%', 'O10%']) OR d.nu_cid = 'O11') AS has_hipertensao "
         "FROM public.tb_fat_atd_ind_problemas p LEFT JOIN public.tb_dim_ciap c ON c.co_seq_dim_ciap = p.co_dim_ciap "
         "LEFT JOIN public.tb_dim_cid d ON d.co_seq_dim_cid = p.co_dim_cid "
         "WHERE p.co_fat_atd_ind = f.co_seq_fat_atd_ind) pr ON TRUE "
         "WHERE f.co_dim_tempo BETWEEN $4 AND $5) ";
    return s;
  }();
  return head;
}

// The latest valid registration among the citizen facts that `facts`
// matches (`= key` or `= ANY(keys)`), as `cad`, with its sex (`cs`) and
// gender identity (`ig`).
std::string latest_registration(const std::string& facts) {
  // The registration counts when its validity overlaps the quadrimestre: begun by $5 and not ended
  // before $4. It must be active and carry a 15-digit CNS or an 11-digit CPF. LIMIT 1 with ON TRUE
  // gives exactly one row per outer row, with cad, cs and ig NULL when nothing matches, so the
  // join neither drops nor repeats records. The text ends in a blank because callers append the
  // next clause directly.
  return "LEFT JOIN LATERAL (SELECT ci.co_dim_sexo, ci.co_dim_identidade_genero, ci.dt_nascimento, "
         "ci.co_dim_tipo_saida_cadastro, ci.co_dim_equipe, ci.co_dim_profissional, ci.co_dim_cbo, "
         "ci.co_dim_unidade_saude, ci.nu_micro_area FROM public.tb_fat_cad_individual ci "
         "WHERE ci.co_fat_cidadao_pec " + facts +
         " AND ci.co_dim_tempo <= $5 AND ci.co_dim_tempo_validade >= $4 AND ci.st_ficha_inativa = 0 "
         "AND (ci.nu_cns::TEXT ~ '^[0-9]{15}$' OR ci.nu_cpf_cidadao::TEXT ~ '^[0-9]{11}$') "
         "ORDER BY ci.co_seq_fat_cad_individual DESC LIMIT 1) cad ON TRUE "
         "LEFT JOIN public.tb_dim_sexo cs ON cs.co_seq_dim_sexo = cad.co_dim_sexo "
         "LEFT JOIN public.tb_dim_identidade_genero ig ON ig.co_seq_dim_identidade_genero = cad.co_dim_identidade_genero ";
}

// The latest valid registration of the citizen fact `fact`.
std::string registration_join(const std::string& fact) { return latest_registration("= " + fact); }

// SQL condition for who counts in the women's categories, from a sex expression and the gender
// identity of the registration. It reads the alias ig, so latest_registration must be joined in
// the same query. Sex 'F' without an identity passes, 'F' with identity 148 does not, and 'M' with
// identity 149 does.
std::string mulher_c7(const std::string& sex) {
  // COALESCE turns a missing identity into empty text. Left NULL, the <> and NOT LIKE tests would
  // give NULL, and a woman without a recorded identity would not be counted.
  const std::string gid = "COALESCE(ig.nu_identificador::TEXT, '')";
  const std::string gds = "UPPER(COALESCE(ig.ds_identidade_genero, ''))";
  // AND binds tighter than OR here: the sex test and the two exclusions form one branch, and each
  // of the last two tests is enough alone. The outer parentheses keep those ORs from escaping into
  // the AND chain of a category.
  return "(((" + sex + ") IN ('F', 'FEMININO') OR (" + sex + ") LIKE 'FEM%') AND " + gid + " <> '148' AND " + gds +
         " NOT LIKE 'MULHER TRANS%' OR " + gid + " = '149' OR " + gds + " LIKE 'HOMEM TRANS%')";
}

// The wrapper query reads these four columns by name, so every source must give them; agd_sql
// writes them out itself from tb_cidadao. With no citizen fact joined they are NULL, and the
// wrapper passes that NULL on rather than 'N/A'.
std::string citizen_columns(const std::string& fc) {
  return fc + ".nu_cns::TEXT AS nu_cns_cidadao, " + fc + ".nu_cpf_cidadao::TEXT AS nu_cpf_cidadao, " +
         key_date(fc + ".co_dim_tempo_nascimento") + " AS dt_nascimento, " + fc + ".no_cidadao::TEXT AS no_cidadao";
}

// The first key of the quadrimestre's records (found through the day
// index; "+ 0" keeps the planner from walking the key index instead): paging
// starts there, so no page walks the keys of the older history.
std::string window_start(const std::string& key, const std::string& table, const std::string& window) {
  // Takes the bare column name after the alias: "ag.co_seq_agendado" gives co_seq_agendado. A key
  // without a dot is used whole, since npos + 1 wraps to 0. The window text must use the alias w.
  // The result starts with AND, so it can only follow an existing condition; when no record falls
  // in the window, COALESCE makes the bound 0.
  const std::string column = key.substr(key.find('.') + 1);
  return " AND " + key + " >= (SELECT COALESCE(MIN(w." + column + " + 0), 0) FROM public." + table + " w WHERE " +
         window + ")";
}

using Categories = std::vector<std::pair<std::string, std::string>>;

// The category codes a record earns, in list order, as a text array.
std::string category_array(const Categories& cats) {
  // A CASE without ELSE gives NULL when its condition is false or NULL, and array_remove takes
  // those out: with the first of two conditions unmet, {NULL, 'B'} becomes {'B'}. A record that
  // earns nothing ends with an empty array, which the wrapper query filters out. A record may earn
  // several codes, and they come in the order of the list.
  std::string arr = "array_remove(ARRAY[";
  for (std::size_t i = 0; i < cats.size(); ++i)
    arr += (i ? ", " : "") + std::string("CASE WHEN ") + cats[i].second + " THEN '" + cats[i].first + "' END";
  return arr + "]::TEXT[], NULL)";
}

// The kept professional groups of an attendance `a` in a unit of the scope.
std::string kept_attendance(const std::string& a) {
  // Must describe the same attendances as the unit join and the final occupation test of fai_sql.
  // If it accepted more, a citizen's first attendance could be one that source never returns, and
  // the citizen would be counted nowhere. It uses IN rather than joins so that it fits inside
  // EXISTS for any alias.
  return a + ".co_dim_unidade_saude_1 IN (SELECT co_seq_dim_unidade_saude FROM unidade_valida) AND " + a +
         ".co_dim_cbo_1 IN (SELECT co_seq_dim_cbo FROM medico_enfermeiro UNION SELECT co_seq_dim_cbo FROM tecnicos "
         "UNION SELECT co_seq_dim_cbo FROM dent_nutri UNION SELECT co_seq_dim_cbo FROM farm_fisio_tera)";
}

// An attendance `e` of the quadrimestre before the attendance `b` (by day,
// then key) that meets `rule`; `same_citizen` ties `e` to `b`'s citizen,
// whose index finds them ("+ 0" keeps the day index out of the probe).
std::string earlier_attendance(const std::string& same_citizen, const std::string& rule) {
  // The pair comparison goes by day and then by key: day 20240105 with key 900 comes before day
  // 20240106 with key 100, and on one day the lower key comes first. This gives a strict order, so
  // exactly one attendance of a set has none before it. The rule is appended after AND without
  // parentheses, so a rule with OR must bring its own.
  return "EXISTS (SELECT 1 FROM public.tb_fat_atendimento_individual e WHERE " + same_citizen +
         " AND e.co_dim_tempo + 0 BETWEEN $4 AND $5 AND (e.co_dim_tempo, e.co_seq_fat_atd_ind) < (b.co_dim_tempo, "
         "b.co_seq_fat_atd_ind) AND " + rule + ")";
}

// The citizen's first attendance of the quadrimestre among the kept
// professional groups: counted once however the pages fall. Attendances
// without a citizen count as one citizen.
std::string first_kept_attendance() {
  // A missing citizen needs its own branch because = with NULL is never true: the search would
  // find no earlier attendance, and each attendance without a citizen would pass as a first one.
  // The same kept rule is applied to b and to e, so only attendances that could count themselves
  // can take the first place.
  const std::string kept = kept_attendance("e");
  return "(" + kept_attendance("b") + " AND ((b.co_fat_cidadao_pec IS NULL AND NOT " +
         earlier_attendance("e.co_fat_cidadao_pec IS NULL", kept) + ") OR (b.co_fat_cidadao_pec IS NOT NULL AND NOT " +
         earlier_attendance("e.co_fat_cidadao_pec = b.co_fat_cidadao_pec", kept) + ")))";
}

// The citizen's first doctor's or nurse's puerperium attendance within the
// puerperium window.
std::string first_puerperium_attendance() {
  // Tests an attendance day against the window carried by b. The earlier attendance e comes
  // straight from the fact table and has no window columns, but it belongs to the same citizen, so
  // b's window holds for it too.
  auto in_window = [](const std::string& a) {
    return key_date(a + ".co_dim_tempo") + " BETWEEN b.data_parto_no_qd AND b.dt_fim_puerperio_no_qd";
  };
  // For b itself only the window is tested here; the occupation and the puerperium codes are
  // tested by the C3PP category that uses this text. For e they are spelled out, since an
  // attendance of another kind must not take the first place. The rule for e has no unit
  // condition, so an earlier attendance in a unit outside the scope counts as first as well.
  return "(" + in_window("b") + " AND NOT " +
         earlier_attendance("e.co_fat_cidadao_pec = b.co_fat_cidadao_pec",
                            "e.co_dim_cbo_1 IN (SELECT co_seq_dim_cbo FROM medico_enfermeiro) AND " + in_window("e") +
                                " AND (e.ds_filtro_ciaps LIKE ANY (fl.ciap_puerperio) OR e.ds_filtro_cids LIKE ANY "
                                "(fl.cid_puerperio))") +
         ")";
}

// Attendance source, one row per attendance of base_fai in a unit of the scope. The occupation
// groups are LEFT JOINed and tested for NULL, so one row can be checked against several groups at
// once; the last condition requires at least one of me, tc, dn or ff. C3INT has no occupation test
// of its own and relies on that condition.
std::string fai_sql() {
  const std::string me = "me.co_seq_dim_cbo IS NOT NULL", tc = "tc.co_seq_dim_cbo IS NOT NULL",
                    dn = "dn.co_seq_dim_cbo IS NOT NULL", ff = "ff.co_seq_dim_cbo IS NOT NULL";
  auto ciap = [](const char* set) { return std::string("b.ds_filtro_ciaps LIKE ANY (fl.") + set + ")"; };
  auto cid = [](const char* set) { return std::string("b.ds_filtro_cids LIKE ANY (fl.") + set + ")"; };
  // True when the procedure was either requested or evaluated. C3TRA accepts evaluated ones only
  // and therefore writes its own test.
  auto proc = [](const char* set) {
    return std::string("(b.ds_filtro_proced_solicitados LIKE ANY (fl.") + set +
           ") OR b.ds_filtro_proced_avaliados LIKE ANY (fl." + set + "))";
  };
  // The sex of the registration goes first and that of the attendance is the fallback. The final
  // empty text keeps the value from being NULL inside mulher_c7.
  const std::string woman = mulher_c7("UPPER(COALESCE(cs.sg_sexo, sx.sg_sexo, sx.ds_sexo, ''))");
  // Full years on the day of the attendance, not today: born 2010-06-15, a patient is 13 on
  // 2024-06-14 and 14 a day later. When either date is missing the age is NULL and the age-bound
  // categories are not earned.
  const std::string age = "EXTRACT(YEAR FROM AGE(" + key_date("b.co_dim_tempo") + ", b.dt_nascimento))";
  // Both ends are included, so the bands overlap: a patient aged 14 fits 9 to 14 and 14 to 69, and
  // one aged 62 fits 25 to 64 and 60 to 69.
  auto ages = [&](int lo, int hi) { return age + " BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi); };
  // The first-attendance test is written once, in the lateral join pf, and five categories read it
  // by name. It looks at the kept groups together, so MULHE and its age bands need that first
  // attendance to be a me one: a technician's earlier attendance takes the place.
  const std::string first = "pf.primeira";
  // The two CNSAGEND categories add tests to this one, so each row with either of them also has
  // C1TOTALCONS. They ask for different values of tf.co_ordem and so exclude each other.
  const std::string c1 = "c1.co_seq_dim_cbo IS NOT NULL AND ev.co_seq_equipe IS NOT NULL";
  // Three ways to qualify: the CIAP text or the CID text of the attendance, or its problem rows
  // summed up by base_fai. The parentheses matter because the text is joined to others with AND.
  const std::string dia = "(" + ciap("ciap_diabetico") + " OR " + cid("cid_diabetico") + " OR b.has_diabetes)";
  const std::string hip = "(" + ciap("ciap_hipertenso") + " OR " + cid("cid_hipertenso") + " OR b.has_hipertensao)";
  const Categories cats = {
      {"C3PN", me + " AND (" + ciap("ciap_prenatal") + " OR " + cid("cid_prenatal") + ")"},
      {"C3PP", me + " AND (" + ciap("ciap_puerperio") + " OR " + cid("cid_puerperio") +
                   ") AND b.dt_fim_puerperio_no_qd IS NOT NULL AND " + first_puerperium_attendance()},
      {"C3INT", "(" + ciap("ciap_exclusao") + " OR " + cid("cid_exclusao") + ")"},
      {"C7SX", me + " AND (" + ciap("ciap_saude_sexual") + " OR " + cid("cid_saude_sexual") + ") AND " + woman +
                   " AND " + ages(14, 69)},
      {"C3TRA", "(" + me + " OR " + tc + ") AND b.ds_filtro_proced_avaliados LIKE ANY (fl.sigtap_teste_rapido)"},
      {"C4HSA", "(" + me + " OR " + tc + " OR " + dn + ") AND " + proc("sigtap_hemoglobina")},
      {"C7MM", me + " AND " + proc("sigtap_mamografia") + " AND " + woman + " AND " + ages(50, 69)},
      {"C7PCCUSA", me + " AND " + proc("sigtap_pccu") + " AND " + woman + " AND " + ages(25, 64)},
      {"CRIANCONSQD", first + " AND b.dt_nascimento BETWEEN $2::DATE AND $3::DATE"},
      {"MULHE", first + " AND " + me + " AND " + woman + " AND " + ages(14, 69)},
      {"MULHE0914", first + " AND " + me + " AND " + woman + " AND " + ages(9, 14)},
      {"MULHE2564", first + " AND " + me + " AND " + woman + " AND " + ages(25, 64)},
      {"MULHE6069", first + " AND " + me + " AND " + woman + " AND " + ages(60, 69)},
      {"C1TOTALCONS", c1},
      {"CNSAGENDPEC", c1 + " AND ta.co_ordem IN (2, 3) AND tf.co_ordem = 9"},
      {"CNSAGENDCDS", c1 + " AND ta.co_ordem IN (2, 3) AND tf.co_ordem = 4"},
      {"CONSDIA", me + " AND " + dia},
      {"CONSHIPER", me + " AND " + hip},
      {"C4PA", me + " AND " + dia + " AND b.nu_pressao_sistolica IS NOT NULL AND b.nu_pressao_diastolica IS NOT NULL"},
      {"C5PA", me + " AND " + hip + " AND b.nu_pressao_sistolica IS NOT NULL AND b.nu_pressao_diastolica IS NOT NULL"},
      {"C4ANTROP", "(" + me + " OR " + tc + ") AND (" + ciap("ciap_diabetico") + " OR " + cid("cid_diabetico") +
                       " OR b.has_diabetes) AND b.nu_peso IS NOT NULL AND b.nu_altura IS NOT NULL"},
      {"C5ANTROP", "(" + me + " OR " + tc + ") AND (" + ciap("ciap_hipertenso") + " OR " + cid("cid_hipertenso") +
                       " OR b.has_hipertensao) AND b.nu_peso IS NOT NULL AND b.nu_altura IS NOT NULL"}};
  const std::string arr = category_array(cats);
  // Month and year are cut from the day key: 20240315 gives '03' and '2024'. The occupation
  // columns come from me alone, so a row kept through tc, dn or ff has them NULL here and 'N/A'
  // after the wrapper. The column names must match those the wrapper lists.
  return "SELECT substr(b.co_dim_tempo::TEXT, 5, 2) AS mes, substr(b.co_dim_tempo::TEXT, 1, 4) AS ano, " + arr +
         " AS categoria, me.nu_cbo, me.no_cbo, ev.nu_ine, ev.no_equipe, dp.nu_cns, dp.no_profissional, uv.nu_cnes, "
         "uv.no_unidade_saude, sx.ds_sexo, la.ds_local_atendimento, ta.ds_tipo_atendimento, tf.ds_tipo_ficha AS "
         "origem, 'N/A'::TEXT AS responsavel, " + key_date("b.co_dim_tempo") + " AS dt_atend, " +
         citizen_columns("fc") +
         ", b.co_seq_fat_atd_ind AS order_by FROM base_fai b CROSS JOIN filtros fl "
         "JOIN unidade_valida uv ON uv.co_seq_dim_unidade_saude = b.co_dim_unidade_saude_1 "
         "LEFT JOIN medico_enfermeiro me ON me.co_seq_dim_cbo = b.co_dim_cbo_1 "
         "LEFT JOIN c1_cbo c1 ON c1.co_seq_dim_cbo = b.co_dim_cbo_1 "
         "LEFT JOIN tecnicos tc ON tc.co_seq_dim_cbo = b.co_dim_cbo_1 "
         "LEFT JOIN dent_nutri dn ON dn.co_seq_dim_cbo = b.co_dim_cbo_1 "
         "LEFT JOIN farm_fisio_tera ff ON ff.co_seq_dim_cbo = b.co_dim_cbo_1 "
         "LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = b.co_dim_equipe_1 "
         "LEFT JOIN LATERAL (SELECT " + first_kept_attendance() + " AS primeira) pf ON TRUE "
         "LEFT JOIN public.tb_dim_local_atendimento la ON la.co_seq_dim_local_atendimento = b.co_dim_local_atendimento "
         "LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = b.co_dim_profissional_1 "
         "LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = b.co_dim_sexo "
         "LEFT JOIN public.tb_dim_tipo_atendimento ta ON ta.co_seq_dim_tipo_atendimento = b.co_dim_tipo_atendimento "
         "LEFT JOIN public.tb_dim_tipo_ficha tf ON tf.co_seq_dim_tipo_ficha = b.co_dim_tipo_ficha "
         "LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = b.co_fat_cidadao_pec " +
         registration_join("b.co_fat_cidadao_pec") + "WHERE b.co_seq_fat_atd_ind > $8" +
         window_start("b.co_seq_fat_atd_ind", "tb_fat_atendimento_individual", "w.co_dim_tempo BETWEEN $4 AND $5") +
         " AND (" + me + " OR " + tc + " OR " + dn + " OR " + ff + ")";
}

// Procedure source, built like fai_sql but straight from tb_fat_proced_atend. It does not pass
// through base_fai, so it sets the day range $4 to $5 itself. The occupation test at the end only
// narrows the reading: a row of a kept group that earns none of the five categories is dropped by
// the wrapper.
std::string fp_sql() {
  const std::string me = "me.co_seq_dim_cbo IS NOT NULL", tc = "tc.co_seq_dim_cbo IS NOT NULL",
                    dn = "dn.co_seq_dim_cbo IS NOT NULL", ff = "ff.co_seq_dim_cbo IS NOT NULL";
  auto proc = [](const char* set) { return std::string("p.ds_filtro_procedimento LIKE ANY (fl.") + set + ")"; };
  const std::string woman = mulher_c7("UPPER(COALESCE(cs.sg_sexo, sx.sg_sexo, sx.ds_sexo, ''))");
  // The birth date comes from the joined citizen fact. A procedure without a citizen has a NULL
  // age and cannot earn C7PCCUR or C7MMR, while the categories without an age test still apply.
  const std::string age = "EXTRACT(YEAR FROM AGE(" + key_date("p.co_dim_tempo") + ", " +
                          key_date("fc.co_dim_tempo_nascimento") + "))";
  auto ages = [&](int lo, int hi) { return age + " BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi); };
  const Categories cats = {
      {"C3TRR", me + " AND " + proc("sigtap_teste_rapido")},
      {"C4HR", "(" + me + " OR " + tc + " OR " + dn + ") AND " + proc("sigtap_hemoglobina")},
      {"C4EPD", "(" + me + " OR " + ff + ") AND " + proc("sigtap_pe_diabetico")},
      {"C7PCCUR", me + " AND " + proc("sigtap_pccu") + " AND " + woman + " AND " + ages(25, 64)},
      {"C7MMR", me + " AND " + proc("sigtap_mamografia") + " AND " + woman + " AND " + ages(50, 69)}};
  const std::string arr = category_array(cats);
  return "SELECT substr(p.co_dim_tempo::TEXT, 5, 2) AS mes, substr(p.co_dim_tempo::TEXT, 1, 4) AS ano, " + arr +
         " AS categoria, me.nu_cbo, me.no_cbo, ev.nu_ine, ev.no_equipe, dp.nu_cns, dp.no_profissional, uv.nu_cnes, "
         "uv.no_unidade_saude, sx.ds_sexo, la.ds_local_atendimento, 'N/A'::TEXT AS ds_tipo_atendimento, "
         "tf.ds_tipo_ficha AS origem, 'N/A'::TEXT AS responsavel, " + key_date("p.co_dim_tempo") + " AS dt_atend, " +
         citizen_columns("fc") +
         ", p.co_seq_fat_proced_atend AS order_by FROM public.tb_fat_proced_atend p CROSS JOIN filtros fl "
         "JOIN unidade_valida uv ON uv.co_seq_dim_unidade_saude = p.co_dim_unidade_saude "
         "LEFT JOIN medico_enfermeiro me ON me.co_seq_dim_cbo = p.co_dim_cbo "
         "LEFT JOIN tecnicos tc ON tc.co_seq_dim_cbo = p.co_dim_cbo "
         "LEFT JOIN dent_nutri dn ON dn.co_seq_dim_cbo = p.co_dim_cbo "
         "LEFT JOIN farm_fisio_tera ff ON ff.co_seq_dim_cbo = p.co_dim_cbo "
         "LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = p.co_dim_equipe "
         "LEFT JOIN public.tb_dim_local_atendimento la ON la.co_seq_dim_local_atendimento = p.co_dim_local_atendimento "
         "LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = p.co_dim_profissional "
         "LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = p.co_dim_sexo "
         "LEFT JOIN public.tb_dim_tipo_ficha tf ON tf.co_seq_dim_tipo_ficha = p.co_dim_tipo_ficha "
         "LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = p.co_fat_cidadao_pec " +
         registration_join("p.co_fat_cidadao_pec") +
         "WHERE p.co_seq_fat_proced_atend > $8" +
         window_start("p.co_seq_fat_proced_atend", "tb_fat_proced_atend", "w.co_dim_tempo BETWEEN $4 AND $5") +
         " AND p.co_dim_tempo BETWEEN $4 AND $5 AND (" + me + " OR " + tc +
         " OR " + dn + " OR " + ff + ")";
}

// The joins shared by the two person sources, one row per citizen: the keys
// of all its citizen facts (`pc`) and its latest fact `fc` (the highest key,
// whose citizen columns the row takes), the linked unit and the linked team,
// the latest registration of any of its facts with its unit, team, CBO and
// professional, and the qualifying attendance `qa` of any of its facts
// (window `window`).
//
// A fact's link counts only when it is one of the municipality's: its unit is
// one of the municipality's valid units, and its team, if it counts, a team
// of one of them; neither is the dimension's not-informed row (key 1). Unit
// and team come from one fact: the latest whose unit and team both count,
// else the latest whose unit counts (then without team). A newer fact that
// links nothing, the not-informed rows or another municipality's unit or
// team leaves the older link in force.
std::string person_joins(const std::string& window) {
  // The same ordering and filter serve both aggregates, which is what makes unit and team come
  // from one fact. Take fact 10 with unit and team, 12 with a unit only and 15 with neither: the
  // filter drops 15, true sorts before false, so 10 wins over the newer 12. Without fact 10, 12
  // gives its unit and a NULL team. With no counting unit the array is NULL, and so is its first
  // element.
  const std::string rank = "ORDER BY (e.co_seq_dim_equipe IS NOT NULL) DESC, f.co_seq_fat_cidadao_pec DESC) "
                           "FILTER (WHERE u.co_seq_dim_unidade_saude IS NOT NULL))[1]";
  // Each lateral join gives one row, so a citizen stays one row. The window text is placed inside
  // the attendance search and must use the alias a. ucad falls back to the linked unit only when
  // the registration names none: a registration in a unit outside the scope leaves ucad empty, and
  // PERSON_UNIT_RULE then drops a person without a qualifying attendance. ureg never falls back;
  // it is there for the descriptive columns.
  return "FROM public.tb_cidadao c "
         "LEFT JOIN LATERAL (SELECT array_agg(f.co_seq_fat_cidadao_pec) AS chaves, MAX(f.co_seq_fat_cidadao_pec) "
         "AS chave, (array_agg(u.co_seq_dim_unidade_saude " + rank + " AS unidade_vinc, "
         "(array_agg(e.co_seq_dim_equipe " + rank + " AS equipe_vinc "
         "FROM public.tb_fat_cidadao_pec f "
         "LEFT JOIN unidade_valida u ON u.co_seq_dim_unidade_saude = f.co_dim_unidade_saude_vinc "
         "AND u.co_seq_dim_unidade_saude <> 1 "
         "LEFT JOIN equipe_municipio e ON e.co_seq_dim_equipe = f.co_dim_equipe_vinc "
         "WHERE f.co_cidadao = c.co_seq_cidadao) pc ON TRUE "
         "LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = pc.chave "
         "LEFT JOIN unidade_valida ulk ON ulk.co_seq_dim_unidade_saude = pc.unidade_vinc "
         "LEFT JOIN public.tb_dim_equipe dlk ON dlk.co_seq_dim_equipe = pc.equipe_vinc " +
         latest_registration("= ANY(pc.chaves)") +
         "LEFT JOIN unidade_valida ucad ON ucad.co_seq_dim_unidade_saude = COALESCE(cad.co_dim_unidade_saude, "
         "pc.unidade_vinc) "
         "LEFT JOIN unidade_valida ureg ON ureg.co_seq_dim_unidade_saude = cad.co_dim_unidade_saude "
         "LEFT JOIN equipe_valida ecad ON ecad.co_seq_dim_equipe = cad.co_dim_equipe "
         "LEFT JOIN public.tb_dim_cbo ccad ON ccad.co_seq_dim_cbo = cad.co_dim_cbo "
         "LEFT JOIN public.tb_dim_profissional pcad ON pcad.co_seq_dim_profissional = cad.co_dim_profissional "
         "LEFT JOIN LATERAL (SELECT a.co_dim_tempo, a.co_dim_local_atendimento, a.co_dim_tipo_atendimento, "
         "a.co_dim_unidade_saude_1, a.co_dim_equipe_1, a.co_dim_cbo_1, a.co_dim_profissional_1 "
         "FROM public.tb_fat_atendimento_individual a JOIN medico_enfermeiro m ON m.co_seq_dim_cbo = a.co_dim_cbo_1 "
         "WHERE a.co_fat_cidadao_pec = ANY(pc.chaves) AND " + window +
         " ORDER BY a.co_dim_tempo DESC, a.co_seq_fat_atd_ind DESC LIMIT 1) qa ON TRUE "
         "LEFT JOIN unidade_valida uqa ON uqa.co_seq_dim_unidade_saude = qa.co_dim_unidade_saude_1 "
         "LEFT JOIN equipe_valida eqa ON eqa.co_seq_dim_equipe = qa.co_dim_equipe_1 "
         "LEFT JOIN public.tb_dim_cbo cqa ON cqa.co_seq_dim_cbo = qa.co_dim_cbo_1 "
         "LEFT JOIN public.tb_dim_profissional pqa ON pqa.co_seq_dim_profissional = qa.co_dim_profissional_1 "
         "LEFT JOIN public.tb_dim_local_atendimento laqa ON laqa.co_seq_dim_local_atendimento = "
         "qa.co_dim_local_atendimento "
         "LEFT JOIN public.tb_dim_tipo_atendimento taqa ON taqa.co_seq_dim_tipo_atendimento = "
         "qa.co_dim_tipo_atendimento ";
}

// Descriptive columns of a person row: from the qualifying attendance, else
// from the registration (team: registration team, else the linked team).
std::string person_columns(bool registration_responsible) {
  // A day key proves that an attendance was found: the windows passed to person_joins compare its
  // date, which a NULL key cannot satisfy.
  const std::string has = "qa.co_dim_tempo IS NOT NULL";
  // The choice is made by the presence of the attendance, not column by column. When the
  // attendance has no valid team, the team stays NULL and is not filled from the registration, so
  // a row never mixes the two origins.
  auto pick = [&](const std::string& with, const std::string& without) {
    return "CASE WHEN " + has + " THEN " + with + " ELSE " + without + " END";
  };
  // Place and type of attendance have no counterpart in a registration, so they are NULL without
  // an attendance and the wrapper shows 'N/A'. dt_atend also stays NULL then, but the wrapper
  // leaves it so.
  return pick("cqa.nu_cbo", "ccad.nu_cbo") + " AS nu_cbo, " + pick("cqa.no_cbo", "ccad.no_cbo") + " AS no_cbo, " +
         pick("eqa.nu_ine", "COALESCE(ecad.nu_ine, dlk.nu_ine)") + " AS nu_ine, " +
         pick("eqa.no_equipe", "COALESCE(ecad.no_equipe, dlk.no_equipe)") + " AS no_equipe, " +
         pick("pqa.nu_cns", "pcad.nu_cns") + " AS nu_cns, " + pick("pqa.no_profissional", "pcad.no_profissional") +
         " AS no_profissional, " + pick("uqa.nu_cnes", "COALESCE(ureg.nu_cnes, ulk.nu_cnes)") + " AS nu_cnes, " +
         pick("uqa.no_unidade_saude", "COALESCE(ureg.no_unidade_saude, ulk.no_unidade_saude)") +
         " AS no_unidade_saude, c.no_sexo AS ds_sexo, " + pick("laqa.ds_local_atendimento", "NULL") +
         " AS ds_local_atendimento, " + pick("taqa.ds_tipo_atendimento", "NULL") +
         " AS ds_tipo_atendimento, COALESCE(cad.nu_micro_area, c.nu_micro_area) AS origem, " +
         (registration_responsible ? "pcad.no_profissional" : "'N/A'::TEXT") + " AS responsavel, " +
         key_date("qa.co_dim_tempo") + " AS dt_atend, " + citizen_columns("fc") + ", c.co_seq_cidadao AS order_by ";
}

// The person's unit rule: the qualifying attendance's unit when there is
// one, else the registration's unit or, failing it, the linked unit.
const char* PERSON_UNIT_RULE =
    "((qa.co_dim_tempo IS NOT NULL AND uqa.co_seq_dim_unidade_saude IS NOT NULL) OR "
    "(qa.co_dim_tempo IS NULL AND ucad.co_seq_dim_unidade_saude IS NOT NULL))";

// Child source, one row per citizen who reaches 30 days or 2 years of age inside the quadrimestre.
// With 2024-01-01 to 2024-04-30, a birth on 2024-03-10 qualifies through 2024-04-09 and one on
// 2022-02-10 through 2024-02-10.
std::string crian_sql() {
  const std::string m30 = "(c.dt_nascimento + 30)";
  const std::string m2y = "((c.dt_nascimento + INTERVAL '2 years')::DATE)";
  const std::string in30 = m30 + " BETWEEN $2::DATE AND $3::DATE";
  const std::string in2y = m2y + " BETWEEN $2::DATE AND $3::DATE";
  // The attendance window passed to person_joins runs from birth to day 30, and this one flag
  // serves the two-year categories as well. CRIANCONS2ANOSSS therefore tells of an attendance in
  // the first 30 days of life.
  const std::string att = "qa.co_dim_tempo IS NOT NULL";
  // Looks at the team of the registration, not at the linked team that person_columns may show. A
  // child can so display a team without earning the VINCL categories.
  const std::string linked = "ecad.co_seq_equipe IS NOT NULL AND cad.co_dim_tipo_saida_cadastro = 3";
  const Categories cats = {
      {"CRIANTOTAL30DIAS", in30},
      {"CRIANCONS30DIASS", in30 + " AND NOT (" + att + ")"},
      {"CRIAN30DIASVINCL", in30 + " AND " + linked},
      {"CRIANCONS30VINCL", in30 + " AND " + att + " AND " + linked},
      {"CRIANTOTAL2ANOSS", in2y},
      {"CRIANCONS2ANOSSS", in2y + " AND " + att},
      {"CRIAN2ANOSVINCUL", in2y + " AND " + linked},
      {"CRIANCONS2AVINCL", in2y + " AND " + att + " AND " + linked}};
  const std::string arr = category_array(cats);
  // The day whose month and year the row is filed under. It is the milestone, not the attendance,
  // so a child without an attendance still has a month.
  const std::string mark = "(CASE WHEN " + in2y + " THEN " + m2y + " ELSE " + m30 + " END)";
  // The birth-date ranges in WHERE compare the bare column, so an index on it can be used, which
  // the computed milestones do not allow. They only narrow the search; in30 and in2y still decide.
  return "SELECT to_char(" + mark + ", 'MM') AS mes, to_char(" + mark + ", 'YYYY') AS ano, " + arr +
         " AS categoria, " + person_columns(true) +
         person_joins(key_date("a.co_dim_tempo") + " BETWEEN a.dt_nascimento AND a.dt_nascimento + 30") +
         "WHERE c.co_seq_cidadao > $8 AND c.st_ativo = 1 AND c.st_ativo_para_exibicao = 1 AND (" + in30 + " OR " +
         in2y + ") AND (c.dt_nascimento BETWEEN $2::DATE - 30 AND $3::DATE - 30 OR c.dt_nascimento BETWEEN "
         "($2::DATE - INTERVAL '2 years 1 day')::DATE AND ($3::DATE - INTERVAL '2 years')::DATE) AND " +
         PERSON_UNIT_RULE;
}

// Elderly source, one row per citizen who is 60 by the end of the quadrimestre or turns 60 in the
// four months after it. The qualifying attendance must fall after the 60th birthday and within the
// 12 months up to $3, so an attendance at 59 does not count.
std::string idoso_sql() {
  const std::string sixty = "((c.dt_nascimento + INTERVAL '60 years')::DATE)";
  const std::string old_start = "EXTRACT(YEAR FROM AGE($2::DATE, c.dt_nascimento)) >= 60";
  const std::string old_end = "EXTRACT(YEAR FROM AGE($3::DATE, c.dt_nascimento)) >= 60";
  // Starts the day after the quadrimestre, so it does not overlap the old group: with $3 at
  // 2024-08-31 it takes 60th birthdays from 2024-09-01 to 2024-12-31.
  const std::string soon = sixty + " BETWEEN $3::DATE + 1 AND ($3::DATE + INTERVAL '4 months')::DATE";
  const std::string old = "(" + old_start + " OR " + old_end + ")";
  const Categories cats = {
      {"IDOSOQDATUAL", old}, {"IDOSOCOMCONS", old + " AND qa.co_dim_tempo IS NOT NULL"}, {"IDOSOPROXQDD", soon}};
  const std::string arr = category_array(cats);
  // The day that gives the row its month. For 2024-05-01 to 2024-08-31, a birth in 1950 is filed
  // under May, one on 1964-07-10 under July, and one on 1964-10-05 under October, after the
  // quadrimestre. A 60th birthday exactly on the day after $3 takes the first day of the
  // quadrimestre.
  const std::string day = "(CASE WHEN " + old_start + " OR (" + soon +
                          " AND EXTRACT(YEAR FROM AGE($3::DATE + 1, c.dt_nascimento)) >= 60) THEN $2::DATE ELSE " +
                          sixty + " END)";
  // The upper limit on dt_nascimento follows from the latest birthday that soon accepts; it gives
  // the server a plain column to search by and excludes nobody who passes the age tests.
  return "SELECT to_char(" + day + ", 'MM') AS mes, to_char(" + day + ", 'YYYY') AS ano, " + arr +
         " AS categoria, " + person_columns(false) +
         person_joins(key_date("a.co_dim_tempo") + " BETWEEN (a.dt_nascimento + INTERVAL '60 years')::DATE AND "
                      "$3::DATE AND " + key_date("a.co_dim_tempo") +
                      " BETWEEN ($3::DATE - INTERVAL '12 months')::DATE AND $3::DATE") +
         "WHERE c.co_seq_cidadao > $8 AND c.st_ativo = 1 AND c.st_ativo_para_exibicao = 1 AND (" + old + " OR " +
         soon + ") AND c.dt_nascimento <= ($3::DATE + INTERVAL '4 months' - INTERVAL '60 years')::DATE AND " +
         PERSON_UNIT_RULE;
}

// Appointment source. The unit is matched by CNES through $7, since this table has no dimension
// keys. The attended state is tested in the join, not in WHERE, so an appointment without an
// attendance stays, with AGEND alone. The post comes from the professional who attended, else from
// the scheduled one, and must have an occupation of medico_enfermeiro and a valid team. LIMIT 1 in
// the lateral joins keeps repeated dimension rows from repeating the appointment. The end test is
// < $3 + 1, so times during the last day are included.
std::string agd_sql() {
  // The audit column is text: the appointment key is turned into text so the
  // index on the audit side stays usable (and no audit text is ever cast).
  return "SELECT to_char(ag.dt_agendado, 'MM') AS mes, to_char(ag.dt_agendado, 'YYYY') AS ano, "
         "array_remove(ARRAY['AGEND', CASE WHEN atd.co_seq_taatend IS NOT NULL THEN 'ATENDAGENDA' END]::TEXT[], NULL) "
         "AS categoria, me.nu_cbo, me.no_cbo, ev.nu_ine, ev.no_equipe, pf.nu_cns, pf.no_civil_profissional AS "
         "no_profissional, us.nu_cnes, us.no_unidade_saude, COALESCE(cd.no_sexo, 'N/A') AS ds_sexo, "
         "'N/A'::TEXT AS ds_local_atendimento, au.ds_detalhes AS ds_tipo_atendimento, 'Agenda'::TEXT AS origem, "
         "lg.no_civil_profissional AS responsavel, ag.dt_agendado::DATE AS dt_atend, cd.nu_cns::TEXT AS "
         "nu_cns_cidadao, cd.nu_cpf::TEXT AS nu_cpf_cidadao, cd.dt_nascimento AS dt_nascimento, cd.no_cidadao::TEXT "
         "AS no_cidadao, ag.co_seq_agendado AS order_by FROM public.tb_agendado ag "
         "JOIN public.tb_auditoria_evento au ON au.tp_registro_afetado = 11 "
         "AND au.co_registro_afetado = ag.co_seq_agendado::TEXT "
         "LEFT JOIN public.ta_atend atd ON atd.co_agendado = ag.co_seq_agendado AND atd.st_atend = 4 "
         "LEFT JOIN public.tb_atend_prof ap ON ap.co_seq_atend_prof = atd.co_atend_prof "
         "LEFT JOIN public.tb_lotacao lt ON lt.co_ator_papel = COALESCE(ap.co_lotacao, ag.co_lotacao_agendada) "
         "LEFT JOIN public.tb_prof pf ON pf.co_seq_prof = lt.co_prof "
         "JOIN public.tb_unidade_saude us ON us.co_seq_unidade_saude = lt.co_unidade_saude "
         "LEFT JOIN public.tb_usuario usr ON usr.co_seq_usuario = au.co_usuario "
         "LEFT JOIN LATERAL (SELECT p2.no_civil_profissional FROM public.tb_prof p2 WHERE p2.nu_cpf = usr.ds_login "
         "ORDER BY p2.co_seq_prof LIMIT 1) lg ON TRUE "
         "LEFT JOIN public.tb_prontuario pr ON pr.co_seq_prontuario = ag.co_prontuario "
         "LEFT JOIN public.tb_cidadao cd ON cd.co_seq_cidadao = pr.co_cidadao "
         "JOIN LATERAL (SELECT m.nu_cbo, m.no_cbo FROM medico_enfermeiro m WHERE m.co_cbo = lt.co_cbo "
         "ORDER BY m.co_seq_dim_cbo LIMIT 1) me ON TRUE "
         "JOIN LATERAL (SELECT e.nu_ine, e.no_equipe FROM equipe_valida e WHERE e.co_seq_equipe = lt.co_equipe "
         "ORDER BY e.co_seq_dim_equipe LIMIT 1) ev ON TRUE "
         "WHERE ag.co_seq_agendado > $8 AND ag.dt_agendado >= $2::DATE AND ag.dt_agendado < $3::DATE + 1 "
         "AND us.nu_cnes::TEXT = ANY($7::TEXT[])" +
         window_start("ag.co_seq_agendado", "tb_agendado", "w.dt_agendado >= $2::DATE AND w.dt_agendado < $3::DATE + 1");
}

// Home visit source, for the occupations of tacs_acs with a valid team and unit. The visit type is
// checked on a LEFT JOINed record and NULL is accepted, so a visit that has no such record is
// kept.
std::string fvdt_sql() {
  // A visit with outcome 1 earns VISTREAL plus exactly one of the four weight and height codes:
  // weight without height gives VISTREAL and VISTREALPESO. Any other outcome gives VISTOUT alone,
  // and a NULL outcome earns nothing, so the wrapper drops the row.
  const std::string real = "v.co_dim_desfecho_visita = 1";
  return "SELECT substr(v.co_dim_tempo::TEXT, 5, 2) AS mes, substr(v.co_dim_tempo::TEXT, 1, 4) AS ano, "
         "array_remove(ARRAY[CASE WHEN " + real + " THEN 'VISTREAL' END, CASE WHEN " + real +
         " AND v.nu_peso IS NOT NULL AND v.nu_altura IS NULL THEN 'VISTREALPESO' END, CASE WHEN " + real +
         " AND v.nu_peso IS NULL AND v.nu_altura IS NOT NULL THEN 'VISTREALALTURA' END, CASE WHEN " + real +
         " AND v.nu_peso IS NOT NULL AND v.nu_altura IS NOT NULL THEN 'VISTREALPESOALTURA' END, CASE WHEN " + real +
         " AND v.nu_peso IS NULL AND v.nu_altura IS NULL THEN 'VISTASEMPESOALTURA' END, CASE WHEN "
         "v.co_dim_desfecho_visita <> 1 THEN 'VISTOUT' END]::TEXT[], NULL) AS categoria, ta.nu_cbo, ta.no_cbo, "
         "ev.nu_ine, ev.no_equipe, dp.nu_cns, dp.no_profissional, uv.nu_cnes, uv.no_unidade_saude, sx.ds_sexo, "
         "'N/A'::TEXT AS ds_local_atendimento, dv.ds_desfecho_visita AS ds_tipo_atendimento, v.nu_micro_area::TEXT "
         "AS origem, dp.no_profissional AS responsavel, " + key_date("v.co_dim_tempo") + " AS dt_atend, " +
         citizen_columns("fc") +
         ", v.co_seq_fat_visita_domiciliar AS order_by FROM public.tb_fat_visita_domiciliar v "
         "LEFT JOIN public.tb_visita_domiciliar_acs va ON va.co_unico_visita_domiciliar = v.nu_uuid_ficha "
         "JOIN tacs_acs ta ON ta.co_seq_dim_cbo = v.co_dim_cbo "
         "JOIN equipe_valida ev ON ev.co_seq_dim_equipe = v.co_dim_equipe "
         "JOIN unidade_valida uv ON uv.co_seq_dim_unidade_saude = v.co_dim_unidade_saude "
         "LEFT JOIN public.tb_dim_desfecho_visita dv ON dv.co_seq_dim_desfecho_visita = v.co_dim_desfecho_visita "
         "LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = v.co_dim_profissional "
         "LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = v.co_dim_sexo "
         "LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = v.co_fat_cidadao_pec "
         "WHERE v.co_seq_fat_visita_domiciliar > $8 AND v.co_dim_tempo BETWEEN $4 AND $5 "
         "AND (va.co_tipo_visita IS NULL OR va.co_tipo_visita = 1)" +
         window_start("v.co_seq_fat_visita_domiciliar", "tb_fat_visita_domiciliar", "w.co_dim_tempo BETWEEN $4 AND $5");
}

// Vaccine source, with C7HPV as its single category; other vaccines leave an empty array and are
// dropped. The paging key is that of the vaccine row, not of the vaccination, because one
// vaccination can hold several vaccines.
std::string fv_sql() {
  // Sex is read from the registration only. Without a valid registration it is empty text, the
  // identity is empty too, and the dose is not counted.
  const std::string woman = mulher_c7("UPPER(COALESCE(cs.sg_sexo, cs.ds_sexo, ''))");
  // The day the vaccine was applied sets the month, the age and the date range, so the window of
  // window_start uses the same column.
  const std::string day = key_date("vv.co_dim_tempo_vacina_aplicada");
  const std::string age = "EXTRACT(YEAR FROM AGE(" + day + ", " + key_date("fc.co_dim_tempo_nascimento") + "))";
  return "SELECT substr(vv.co_dim_tempo_vacina_aplicada::TEXT, 5, 2) AS mes, "
         "substr(vv.co_dim_tempo_vacina_aplicada::TEXT, 1, 4) AS ano, array_remove(ARRAY[CASE WHEN "
         "im.nu_identificador IN ('67', '93') AND " + woman + " AND " + age +
         " BETWEEN 9 AND 14 THEN 'C7HPV' END]::TEXT[], NULL) AS categoria, COALESCE(cb.nu_cbo, 'N/A') AS nu_cbo, "
         "COALESCE(cb.no_cbo, 'N/A') AS no_cbo, COALESCE(ev.nu_ine, 'N/A') AS nu_ine, COALESCE(ev.no_equipe, 'N/A') "
         "AS no_equipe, COALESCE(dp.nu_cns, 'N/A') AS nu_cns, COALESCE(dp.no_profissional, 'N/A') AS "
         "no_profissional, COALESCE(uv.nu_cnes, 'N/A') AS nu_cnes, COALESCE(uv.no_unidade_saude, 'N/A') AS "
         "no_unidade_saude, COALESCE(cs.sg_sexo, cs.ds_sexo, 'N/A') AS ds_sexo, COALESCE(la.ds_local_atendimento, "
         "'N/A') AS ds_local_atendimento, COALESCE(dose.sg_dose_imunobiologico, 'N/A') AS ds_tipo_atendimento, "
         "COALESCE(tf.ds_tipo_ficha, 'Vacina') AS origem, COALESCE(dp.no_profissional, 'N/A') AS responsavel, " +
         day + " AS dt_atend, " + citizen_columns("fc") +
         ", vv.co_seq_fat_vacinacao_vacina AS order_by FROM public.tb_fat_vacinacao fv "
         "JOIN public.tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = fv.co_seq_fat_vacinacao "
         "JOIN public.tb_dim_imunobiologico im ON im.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico "
         "LEFT JOIN public.tb_dim_dose_imunobiologico dose ON dose.co_seq_dim_dose_imunobiologico = "
         "vv.co_dim_dose_imunobiologico "
         "LEFT JOIN public.tb_dim_cbo cb ON cb.co_seq_dim_cbo = fv.co_dim_cbo "
         "LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = fv.co_dim_equipe "
         "LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = fv.co_dim_profissional "
         "LEFT JOIN public.tb_dim_local_atendimento la ON la.co_seq_dim_local_atendimento = fv.co_dim_local_atendimento "
         "LEFT JOIN public.tb_dim_tipo_ficha tf ON tf.co_seq_dim_tipo_ficha = fv.co_dim_tipo_ficha "
         "LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = fv.co_fat_cidadao_pec " +
         registration_join("fv.co_fat_cidadao_pec") +
         "JOIN unidade_valida uv ON uv.co_seq_dim_unidade_saude = fv.co_dim_unidade_saude "
         "WHERE vv.co_seq_fat_vacinacao_vacina > $8 AND vv.co_dim_tempo_vacina_aplicada BETWEEN $4 AND $5" +
         window_start("vv.co_seq_fat_vacinacao_vacina", "tb_fat_vacinacao_vacina",
                      "w.co_dim_tempo_vacina_aplicada BETWEEN $4 AND $5");
}

// The bodies are put together once, on the first call, and kept. The keys are the source names
// that callers pass in, so a new source needs an entry here.
const std::map<std::string, std::string>& source_bodies() {
  static const std::map<std::string, std::string> m = {{"FAI", fai_sql()},   {"FP", fp_sql()},
                                                       {"CRIAN", crian_sql()}, {"IDOSO", idoso_sql()},
                                                       {"AGD", agd_sql()},   {"FVDT", fvdt_sql()},
                                                       {"FV", fv_sql()}};
  return m;
}

}  // namespace

// Full statement for one source; an unknown key throws std::invalid_argument. with_team_scope must
// be true exactly when the parameters are built with a non-empty allowed_equipes, because only
// then does the text contain $11.
std::string tarnel_360_source_sql(const std::string& key, bool with_team_scope) {
  auto it = source_bodies().find(key);
  if (it == source_bodies().end()) throw std::invalid_argument("Fonte Fiscal desconhecida.");
  // Columns that the stored row requires are never left empty.
  auto text = [](const char* c) { return std::string("COALESCE(q.") + c + "::TEXT, 'N/A') AS " + c; };
  // The first columns of the stored row. Each row counts as 1, whatever the number of categories
  // in its array.
  std::string cols = "$1::TEXT AS quadrimestre, q.mes, q.ano, q.categoria, 1 AS total";
  for (const char* c : {"nu_cbo", "no_cbo", "nu_ine", "no_equipe", "nu_cns", "no_profissional", "nu_cnes",
                        "no_unidade_saude", "ds_sexo", "ds_local_atendimento", "ds_tipo_atendimento", "origem",
                        "responsavel"})
    cols += ", " + text(c);
  cols += ", q.dt_atend, q.nu_cns_cidadao, q.nu_cpf_cidadao, q.dt_nascimento, q.no_cidadao, q.order_by";
  // The page takes keys above $8 up to and including $10: with 100 and 200, keys 101 to 200. LIMIT
  // comes after the category filter, so fewer than $9 rows means the range is used up, not that
  // rows were filtered from a full page. ORDER BY is what lets the last key of a page serve as the
  // next $8. The team test reads q.nu_ine before it is turned into 'N/A', so rows without a team
  // drop out under a team scope.
  return frame_head() + "SELECT " + cols + " FROM (" + it->second +
         ") q WHERE q.order_by > $8 AND q.order_by <= $10 AND cardinality(q.categoria) > 0" +
         (with_team_scope ? " AND q.nu_ine = ANY($11::TEXT[])" : "") + " ORDER BY q.order_by LIMIT $9";
}

// Values for $1 to $10 in order, and $11 when there is a team scope. For the next page pass the
// order_by of the last row as last_id; upper_key stays as the inclusive end of the range.
db::Params tarnel_360_source_params(const SourceFrameParams& p, std::int64_t last_id, std::int64_t limit,
                                    std::int64_t upper_key) {
  // Writes the unit keys as PostgreSQL array text: 12 and 40 give {12,40}. An empty scope gives
  // {}, which the cast in unidade_valida accepts and which matches no unit.
  std::string ids = "{";
  for (std::size_t i = 0; i < p.scope.dim_ids.size(); ++i) ids += (i ? "," : "") + std::to_string(p.scope.dim_ids[i]);
  ids += "}";
  // The position in this list is the $ number: quad is $1, ids $6, the CNES list $7, last_id $8,
  // limit $9 and upper_key $10. Inserting a value in the middle shifts the meaning of those after
  // it throughout the SQL.
  db::Params params = {p.quad,  p.start_quad, p.end_quad, p.start_quad_raw, p.end_quad_raw, ids,
                       pg_text_array(p.scope.cnes), last_id, limit, upper_key};
  // An empty list means no team restriction, not an empty result. It must then be left out, since
  // the server refuses a statement when the number of values differs from the number of parameters
  // in its text.
  if (!p.allowed_equipes.empty()) params.emplace_back(pg_text_array(p.allowed_equipes));
  return params;
}

}  // namespace quorvel::indicators
