/*
 * Keeps two catalogues of good practices as JSON text inside the program and turns each into a
 * tree the first time it is asked for. Both functions work the same way but share no state, so
 * they can be called in any order and a call to one does not parse the other. A reader goes from
 * the indicator key to `praticas`, then by practice letter to the title, the recording advice and
 * the code entries. No rule is evaluated here: windows such as six or 12 months stand as words in
 * the titles, so rewording them changes no date calculation in this code.
 */
#include "patient/practice_catalogues.hpp"

#include "platform/json.hpp"

namespace quorvel::patient {

// Integral follow-up indicators: code, name, the report key of their
// generations, the generation table's prefix and the good practices.
const ordered_json& integral_config() {
  // The function-local static is parsed once, on the first call; other threads arriving meanwhile
  // wait for it, and an exception during the parse leaves it unset, so the next call parses again.
  // In the raw string a backslash reaches the JSON parser untouched, which is why \"Puericultura\"
  // is written with JSON escapes. Codes are quoted strings because 0101040024 would lose its
  // leading zero as a number, and JSON does not accept such a number anyway. One `codigo` may hold
  // a single code, a slash or comma list, or ranges such as "Z33-Z36", so it cannot be compared
  // whole with one recorded code.
  static const ordered_json config = quorvel::json::parse_or_throw(
      R"json({
 "c2": {
  "codigo": "C2",
  "nome": "Cuidado no desenvolvimento infantil",
  "report": "c2_acompanhamento_integral",
  "table_prefix": "orvalis_360_c2_integral",
  "praticas": {
   "a": {
    "descricao": "Primeira consulta médica ou de enfermagem até 30 dias de vida",
    "registro": "Registrar atendimento individual por médico/enfermeiro com o problema/condição avaliada \"Puericultura\" no PEC ou marcar Puericultura na ficha CDS local. O Quorvel também reconhece CDS local com A98 confirmado nas condições avaliadas e Histórico classificado como Puericultura para a mesma criança.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "ABP004",
      "descricao": "Puericultura"
     },
     {
      "tipo": "CIAP2",
      "codigo": "A98",
      "descricao": "CDS local com condição e Histórico de Puericultura confirmados"
     }
    ]
   },
   "b": {
    "descricao": "Nove consultas médicas ou de enfermagem até os dois anos",
    "registro": "Registrar cada atendimento individual com o problema/condição avaliada \"Puericultura\" no PEC ou marcar Puericultura na ficha CDS local, com profissional habilitado. O Quorvel também reconhece CDS local com A98 confirmado nas condições avaliadas e Histórico classificado como Puericultura para a mesma criança.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "ABP004",
      "descricao": "Puericultura"
     },
     {
      "tipo": "CIAP2",
      "codigo": "A98",
      "descricao": "CDS local com condição e Histórico de Puericultura confirmados"
     }
    ]
   },
   "c": {
    "descricao": "Nove registros conjuntos de peso e altura até os dois anos",
    "registro": "Preencher peso e altura no mesmo atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0101040024",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0301010269",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0301010277",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0101040083",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0101040075",
      "descricao": "Avaliação/registro antropométrico"
     }
    ]
   },
   "d": {
    "descricao": "Visita até 30 dias e outra entre 31 dias e seis meses",
    "registro": "Registrar visita domiciliar tipo periódica com acompanhamento de recém-nascido ou criança.",
    "codigos": [
     {
      "tipo": "Campo PEC",
      "codigo": "Tipo de visita 1",
      "descricao": "Visita periódica"
     },
     {
      "tipo": "Campo PEC",
      "codigo": "Recém-nascido/Criança",
      "descricao": "Motivo de acompanhamento"
     }
    ]
   },
   "e": {
    "descricao": "Esquema vacinal previsto para a criança",
    "registro": "Registrar a aplicação e a dose no módulo de vacinação.",
    "codigos": [
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "09/42/43",
      "descricao": "Hepatite B em composição da pentavalente"
     },
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "17/29/39/42/43",
      "descricao": "Hib em composição da pentavalente"
     },
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "22/29/43/58",
      "descricao": "Poliomielite"
     },
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "26/59/106/107",
      "descricao": "Pneumocócica"
     },
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "24/56",
      "descricao": "Tríplice ou tetraviral"
     }
    ]
   }
  }
 },
 "c3": {
  "codigo": "C3",
  "nome": "Cuidado na gestação e puerpério",
  "report": "c3_acompanhamento_integral",
  "table_prefix": "orvalis_360_c3_integral",
  "praticas": {
   "a": {
    "descricao": "Primeira consulta de pré-natal até 12 semanas",
    "registro": "Registrar atendimento individual de pré-natal com CIAP2/CID compatível.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "W03, W78, W79, W81, W84, W85, ABP001",
      "descricao": "Pré-natal"
     },
     {
      "tipo": "CID-10",
      "codigo": "O10-O99, Z32.1, Z33-Z36, Z64.0",
      "descricao": "Gestação, conforme regra do indicador"
     }
    ]
   },
   "b": {
    "descricao": "Sete consultas de pré-natal",
    "registro": "Registrar cada atendimento individual de pré-natal com médico/enfermeiro.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "W03, W78, W79, W81, W84, W85, ABP001",
      "descricao": "Pré-natal"
     }
    ]
   },
   "c": {
    "descricao": "Sete registros de pressão arterial",
    "registro": "Preencher pressão sistólica e diastólica no atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0301100039",
      "descricao": "Aferição de pressão arterial"
     }
    ]
   },
   "d": {
    "descricao": "Sete registros conjuntos de peso e altura",
    "registro": "Preencher peso e altura no mesmo atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0101040024",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0301010269",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0301010277",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0101040083",
      "descricao": "Avaliação/registro antropométrico"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0101040075",
      "descricao": "Avaliação/registro antropométrico"
     }
    ]
   },
   "e": {
    "descricao": "Três visitas domiciliares durante a gestação",
    "registro": "Registrar visita domiciliar periódica após a primeira consulta de pré-natal.",
    "codigos": [
     {
      "tipo": "Campo PEC",
      "codigo": "Tipo de visita 1",
      "descricao": "Visita periódica"
     }
    ]
   },
   "f": {
    "descricao": "Vacina dTpa a partir da 20ª semana",
    "registro": "Registrar a aplicação e a dose no módulo de vacinação.",
    "codigos": [
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "57",
      "descricao": "dTpa"
     }
    ]
   },
   "g": {
    "descricao": "Exames de sífilis, HIV, hepatites B e C no primeiro trimestre",
    "recomendacao": "Realizar/avaliar exames do 1º trimestre dentro da janela aplicável.",
    "registro": "Realização ou avaliação dos exames dentro da janela do primeiro trimestre.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0214010074/0214010082/0214010252/0202031098/0202031110/0202031179",
      "descricao": "Sífilis"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0214010040/0214010279/0214010058/0213010780/0213010500/0202030300/0202030318",
      "descricao": "HIV"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0214010104/0214010236/0202030784/0202030970/0213010208",
      "descricao": "Hepatite B"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0214010090/0214010309/0202030059/0202030679",
      "descricao": "Hepatite C"
     }
    ]
   },
   "h": {
    "descricao": "Exames de sífilis e HIV no terceiro trimestre",
    "recomendacao": "Realizar/avaliar exames do 3º trimestre dentro da janela aplicável.",
    "registro": "Realização ou avaliação dos exames dentro da janela do terceiro trimestre.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0214010074/0214010082/0214010252/0202031098/0202031110/0202031179",
      "descricao": "Sífilis"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0214010040/0214010279/0214010058/0213010780/0213010500/0202030300/0202030318",
      "descricao": "HIV"
     }
    ]
   },
   "i": {
    "descricao": "Consulta no puerpério",
    "registro": "Registrar atendimento individual puerperal até 42 dias após o parto.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "48, 49, P29, W18, W19, W70, W90-W96, ABP002",
      "descricao": "Puerpério"
     }
    ]
   },
   "j": {
    "descricao": "Visita domiciliar no puerpério",
    "registro": "Registrar visita domiciliar periódica entre o parto e o fim do puerpério.",
    "codigos": [
     {
      "tipo": "Campo PEC",
      "codigo": "Tipo de visita 1",
      "descricao": "Visita periódica"
     }
    ]
   },
   "k": {
    "descricao": "Atendimento ou atividade de saúde bucal durante a gestação",
    "registro": "Registrar atendimento odontológico, procedimento ou atividade coletiva de saúde bucal.",
    "codigos": [
     {
      "tipo": "CBO",
      "codigo": "2232/3224",
      "descricao": "Equipe de saúde bucal habilitada"
     }
    ]
   }
  }
 }
})json");
  // The reference stays valid until the program's static objects are destroyed, and the tree is
  // const, so threads can read it together without a lock. Bind it to a const reference: assigning
  // it to a plain `auto` variable copies the whole catalogue. `recomendacao` is present here just
  // for C3 practices "g" and "h", so test for it before reading, because operator[] on a const
  // nlohmann object requires the key to exist. Entry counts are no measure of code counts either:
  // C2 "c" lists five SIGTAP codes as five entries, while C3 "g" puts six syphilis codes in one.
  return config;
}

// Care-line indicators, keyed by the care-line report key.
const ordered_json& line_config() {
  // The top-level key is itself the report key, such as "c4_diabetes", so these entries have no
  // `report` or `table_prefix`, unlike those of integral_config. A practice letter has meaning
  // only together with its indicator: "d" is the home visits in C4 and C5, the influenza vaccine
  // in C6 and mammography in C7. Adding or reordering practices therefore must not shift existing
  // letters, or whatever looks a practice up by report and letter would reach another one. The
  // object type keeps the order of the text, so moving a block also moves it in each iteration
  // over the catalogue.
  static const ordered_json config = quorvel::json::parse_or_throw(
      R"json({
 "c4_diabetes": {
  "codigo": "C4",
  "nome": "Cuidado da pessoa com diabetes",
  "praticas": {
   "a": {
    "descricao": "Consulta médica ou de enfermagem em seis meses",
    "registro": "Registrar atendimento individual por médico/enfermeiro e manter o diagnóstico ativo.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "T89/T90",
      "descricao": "Diabetes"
     },
     {
      "tipo": "CID-10",
      "codigo": "E10/E11/E14",
      "descricao": "Diabetes mellitus"
     }
    ]
   },
   "b": {
    "descricao": "Pressão arterial em seis meses",
    "registro": "Preencher pressão sistólica e diastólica no atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0301100039",
      "descricao": "Aferição de pressão arterial"
     }
    ]
   },
   "c": {
    "descricao": "Peso e altura em 12 meses",
    "registro": "Preencher peso e altura no mesmo atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0101040024/0301010269/0101040083/0101040075",
      "descricao": "Antropometria"
     }
    ]
   },
   "d": {
    "descricao": "Duas visitas ACS/TACS em 12 meses, com intervalo mínimo de 30 dias",
    "registro": "Registrar visitas domiciliares periódicas; para eAP esta prática é dispensada.",
    "codigos": [
     {
      "tipo": "Campo PEC",
      "codigo": "Tipo de visita 1",
      "descricao": "Visita periódica"
     }
    ]
   },
   "e": {
    "descricao": "Hemoglobina glicada em 12 meses",
    "recomendacao": "Solicitar ou avaliar a hemoglobina glicada dentro da janela de 12 meses.",
    "registro": "Solicitação ou avaliação da hemoglobina glicada dentro da janela de 12 meses.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0202010503",
      "descricao": "Hemoglobina glicada"
     },
     {
      "tipo": "Código APS",
      "codigo": "ABEX008",
      "descricao": "Hemoglobina glicada"
     }
    ]
   },
   "f": {
    "descricao": "Avaliação do pé diabético em 12 meses",
    "registro": "Registrar o procedimento de avaliação dos pés.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0301040095",
      "descricao": "Avaliação do pé diabético"
     },
     {
      "tipo": "Código APS",
      "codigo": "ABPG011",
      "descricao": "Avaliação dos pés"
     }
    ]
   }
  }
 },
 "c5_hipertensao": {
  "codigo": "C5",
  "nome": "Cuidado da pessoa com hipertensão",
  "praticas": {
   "a": {
    "descricao": "Consulta médica ou de enfermagem em seis meses",
    "registro": "Registrar atendimento individual por médico/enfermeiro e manter o diagnóstico ativo.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "K86/K87",
      "descricao": "Hipertensão"
     },
     {
      "tipo": "CID-10",
      "codigo": "I10-I15/O10-O11",
      "descricao": "Hipertensão, conforme regra do indicador"
     }
    ]
   },
   "b": {
    "descricao": "Pressão arterial em seis meses",
    "registro": "Preencher pressão sistólica e diastólica no atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0301100039",
      "descricao": "Aferição de pressão arterial"
     }
    ]
   },
   "c": {
    "descricao": "Peso e altura em 12 meses",
    "registro": "Preencher peso e altura no mesmo atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0101040024/0301010269/0101040083/0101040075",
      "descricao": "Antropometria"
     }
    ]
   },
   "d": {
    "descricao": "Duas visitas ACS/TACS em 12 meses, com intervalo mínimo de 30 dias",
    "registro": "Registrar visitas domiciliares periódicas; para eAP esta prática é dispensada.",
    "codigos": [
     {
      "tipo": "Campo PEC",
      "codigo": "Tipo de visita 1",
      "descricao": "Visita periódica"
     }
    ]
   }
  }
 },
 "c6_pessoa_idosa": {
  "codigo": "C6",
  "nome": "Cuidado da pessoa idosa",
  "praticas": {
   "a": {
    "descricao": "Consulta médica ou de enfermagem em 12 meses",
    "registro": "Registrar atendimento individual por médico/enfermeiro.",
    "codigos": []
   },
   "b": {
    "descricao": "Peso e altura em 12 meses",
    "registro": "Preencher peso e altura no mesmo atendimento ou procedimento.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0101040024/0301010269/0101040083/0101040075",
      "descricao": "Antropometria"
     }
    ]
   },
   "c": {
    "descricao": "Duas visitas ACS/TACS em 12 meses, com intervalo mínimo de 30 dias",
    "registro": "Registrar visitas domiciliares periódicas; para eAP esta prática é dispensada.",
    "codigos": [
     {
      "tipo": "Campo PEC",
      "codigo": "Tipo de visita 1",
      "descricao": "Visita periódica"
     }
    ]
   },
   "d": {
    "descricao": "Vacina influenza em 12 meses",
    "registro": "Registrar a aplicação no módulo de vacinação.",
    "codigos": [
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "33/77",
      "descricao": "Influenza"
     }
    ]
   }
  }
 },
 "c7_prevencao_cancer": {
  "codigo": "C7",
  "nome": "Cuidado na prevenção do câncer",
  "praticas": {
   "a": {
    "descricao": "Rastreamento do colo do útero em 36 meses, na faixa aplicável",
    "recomendacao": "Coletar, solicitar ou avaliar o exame de rastreamento do colo do útero, conforme a regra vigente.",
    "registro": "Coleta, solicitação ou avaliação citopatológica ou do teste molecular de HPV, conforme a regra vigente.",
    "codigos": [
     {
      "tipo": "SIGTAP/Código APS",
      "codigo": "0201020033/0203010086/0203010019/0201020076/0201020084/ABEX001/ABP022/ABPG010",
      "descricao": "PCCU"
     },
     {
      "tipo": "SIGTAP",
      "codigo": "0202100251",
      "descricao": "Teste molecular de HPV"
     }
    ]
   },
   "b": {
    "descricao": "Vacina HPV na faixa etária aplicável",
    "registro": "Registrar a aplicação e a dose no módulo de vacinação.",
    "codigos": [
     {
      "tipo": "Imunobiológico PEC",
      "codigo": "67/93",
      "descricao": "HPV"
     }
    ]
   },
   "c": {
    "descricao": "Cuidado em saúde sexual e reprodutiva em 12 meses",
    "registro": "Registrar atendimento com CIAP2 ou CID compatível com saúde sexual/reprodutiva.",
    "codigos": [
     {
      "tipo": "CIAP2",
      "codigo": "W10-W15, X01-X24, Y01-Y24, ABP002-ABP019",
      "descricao": "Saúde sexual/reprodutiva"
     },
     {
      "tipo": "CID-10",
      "codigo": "A50-A64, B20-B24, N34/N41-N99, O00-O99, Z30-Z39",
      "descricao": "Conforme regra do indicador"
     }
    ]
   },
   "d": {
    "descricao": "Mamografia em 24 meses, na faixa aplicável",
    "recomendacao": "Solicitar ou avaliar a mamografia dentro da janela de 24 meses.",
    "registro": "Solicitação ou avaliação da mamografia dentro da janela de 24 meses.",
    "codigos": [
     {
      "tipo": "SIGTAP",
      "codigo": "0204030030/0204030188",
      "descricao": "Mamografia"
     },
     {
      "tipo": "Código APS",
      "codigo": "ABP023/ABEX010",
      "descricao": "Mamografia"
     }
    ]
   }
  }
 }
})json");
  // The same lifetime and const rules hold as for integral_config. Two shapes need care when
  // reading this tree. C6 practice "a" has an empty `codigos` array, so taking the first entry
  // without checking the size is not valid there. `recomendacao` exists for C4 "e" and for C7 "a"
  // and "d", and is absent elsewhere, so look it up with find or contains. The `tipo` text can
  // also name two code systems at once, as "SIGTAP/Código APS" does in C7 "a", where the slash
  // list in `codigo` mixes both kinds.
  return config;
}

}  // namespace quorvel::patient
