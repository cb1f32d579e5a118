/*
 * Builds the privacy notice from the client's details and the installation's settings, then
 * renders it. contexto_do_aviso checks the input and gathers the values in one JSON object,
 * aviso_texto turns that object into an ordered list of parts, and aviso_html and aviso_markdown
 * walk the list and choose the output by the kind of each part. Paragraphs and list items carry
 * their own <strong> markup while titles, headings and the footer are plain, so the two groups are
 * escaped at different moments.
 */
#include "booking/privacy.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace quorvel::booking {

namespace {

// The environment is read on each call, not cached. A variable that is unset, empty or only blanks
// gives the default, so a blank setting cannot leave a gap in the notice.
std::string setting(const char* name, const char* padrao) {
  const char* v = std::getenv(name);
  const std::string text = v ? common::strip(v) : std::string();
  return text.empty() ? padrao : text;
}

// Puts the values into the pattern in order; %s and %d are treated alike because the values are
// already text, so "Menores de %d anos" with "18" gives "Menores de 18 anos". A placeholder
// without a value becomes empty, and any other percent sign is copied as it stands. Inserted
// values are not scanned again, so a "%s" inside a name stays literal.
std::string fill(std::string pattern, const std::vector<std::string>& values) {
  std::string out;
  std::size_t k = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      out += k < values.size() ? values[k++] : std::string();
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// A key absent from the context throws through at(), so a renamed key shows up as an exception and
// not as a blank in the text.
std::string text_of(const json& contexto, const char* key) { return common::to_text(contexto.at(key)); }

// Precondition: `from` is not empty, since an empty text is found at every position and the loop
// would not end. The position moves past the inserted text, so a replacement that contains `from`
// is not replaced again.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

}  // namespace

std::string OPERADORA_EMAIL() { return setting("QUORVEL_AGENDA_OPERADORA_EMAIL", "contato@plumacor.com.br"); }
std::string ENCARREGADO_NOME() { return setting("QUORVEL_AGENDA_ENCARREGADO_NOME", "Encarregado de Dados da Plumacor"); }
std::string ENCARREGADO_EMAIL() { return setting("QUORVEL_AGENDA_ENCARREGADO_EMAIL", "privacidade@plumacor.com.br"); }

// Goes over the text once, character by character, so the ampersands it adds are not escaped
// again. Applying it twice does change the result: "<" becomes "&lt;" and then "&amp;lt;", which
// is why each value must be escaped at one place only.
std::string escapar_html(const std::string& texto) {
  std::string out;
  out.reserve(texto.size());
  for (char c : texto) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Returns the trimmed text, so callers store the clean form; a value that is blank after trimming
// throws AvisoIncompleto with `campo` in the message.
std::string _exigir(const json& valor, const std::string& campo) {
  const std::string text = common::strip(common::to_text(valor));
  if (text.empty())
    throw AvisoIncompleto("Aviso de privacidade sem " + campo +
                          ". O aviso não pode ir ao ar com lacuna: preencha o dado do controlador no cadastro do cliente.");
  return text;
}

// The municipality and the contact are mandatory, although the contact has an empty default in the
// declaration: leaving it out throws. Only the controller's name has a fallback, built from the
// municipality's name.
json contexto_do_aviso(const json& municipio, const json& controlador, const json& controlador_contato,
                       const json& retencao_meses) {
  const std::string m = _exigir(municipio, "o nome do município");
  std::string c = common::strip(common::to_text(controlador));
  if (c.empty()) c = "Prefeitura Municipal de " + m;
  const std::string contato = _exigir(controlador_contato, "o contato do controlador");
  // Null and 0 both keep the default of 24 months, while 36 replaces it.
  long long meses = RETENCAO_MESES_PADRAO;
  if (!retencao_meses.is_null()) {
    const long long n = inteiro(retencao_meses, "Retenção inválida.");
    if (n != 0) meses = n;
  }
  // These keys are the ones that text_of looks up in aviso_texto and resumo_consentimento; rename
  // them on both sides together. The two numbers stay numbers here and become text when the notice
  // is written.
  return json{{"municipio", m},
              {"controlador", c},
              {"controlador_contato", contato},
              {"retencao_meses", meses},
              {"operadora", OPERADORA_NOME},
              {"operadora_email", OPERADORA_EMAIL()},
              {"encarregado", ENCARREGADO_NOME()},
              {"encarregado_email", ENCARREGADO_EMAIL()},
              {"idade_minima", 18},
              {"versao", VERSAO_AVISO}};
}

std::string resumo_consentimento(const json& contexto) {
  return "Li e concordo com o uso dos meus dados para agendar atendimento na rede de saúde de " +
         text_of(contexto, "municipio") + ". Sei que posso pedir acesso, correção ou exclusão a qualquer momento.";
}

// Places the values exactly as the context holds them, so the caller decides whether they are
// escaped by passing a plain or an escaped context. The list order is the reading order. Both
// renderers know "titulo", "h", "p" and "rodape" and treat any other kind as a list, so a new kind
// needs a branch in each of them.
std::vector<std::pair<std::string, json>> aviso_texto(const json& ctx) {
  const std::string municipio = text_of(ctx, "municipio");
  const std::string idade = text_of(ctx, "idade_minima");
  return {
      {"titulo", "Como seus dados são usados neste agendamento"},
      {"p", fill("Esta página é do serviço de saúde de %s. Ela existe para você pedir um atendimento nos horários que a"
                 " rede municipal tem disponíveis.",
                 {municipio})},
      {"h", "Quem cuida dos seus dados"},
      {"p", fill("<strong>%s</strong> responde pelo uso dos seus dados — é o controlador, no termo da Lei Geral de"
                 " Proteção de Dados. <strong>%s</strong> opera o sistema por conta do município.",
                 {text_of(ctx, "controlador"), text_of(ctx, "operadora")})},
      {"h", "O que é coletado"},
      {"ul",
       json::array(
           {"Seu <strong>nome completo, CPF, data de nascimento, sexo e telefone</strong>, que você informa na primeira"
            " vez que entra.",
            "Se o paciente tem <strong>menos de 18 anos</strong>, em cada pedido, os dados de um <strong>responsável"
            " adulto</strong> — nome, CPF, data de nascimento e telefone —, para a equipe ligar e confirmar o pedido."
            " Esses dados são conferidos no cadastro da saúde do município (precisam bater com ele) e o responsável"
            " precisa ter 18 anos ou mais. O CPF dele também é guardado cifrado. Quem é maior de idade é o próprio"
            " responsável pelo pedido: nenhum dado a mais é pedido.",
            "Os dados da conta que você usa para entrar (nome e e-mail cadastrados no provedor).",
            "O <strong>registro do seu acesso</strong>: data, hora, provedor usado e endereço de rede.",
            "A <strong>solicitação</strong> que você faz: unidade, profissional, dia e horário escolhidos."})},
      {"h", "Para que serve"},
      {"p", "Só para uma coisa: organizar e atender seu pedido de agendamento na Atenção Primária do município. Seus"
            " dados não são vendidos, não alimentam publicidade e não são usados para outra finalidade."},
      {"h", "Por que podemos tratar esses dados"},
      {"p", "Porque é atendimento de saúde prestado pelo poder público: a lei permite o tratamento para a execução de"
            " política pública (art. 7º, III) e, por se tratar de dado de saúde, para a tutela da saúde em serviço de"
            " saúde (art. 11, II, alínea “b”, da Lei nº 13.709/2018)."},
      {"h", "Seu CPF"},
      {"p", "O CPF é guardado <strong>cifrado</strong>, não em texto aberto. Ele serve para reconhecer você numa próxima"
            " visita e para conferir sua data de nascimento no cadastro da saúde do município. Na tela da equipe, ele"
            " aparece parcialmente encoberto."},
      {"h", fill("Menores de %d anos", {idade})},
      {"p", fill("Quem tem menos de %d anos também pode ser atendido, mas o pedido precisa de um responsável adulto com"
                 " cadastro na saúde do município, conferido pelo nome, CPF e data de nascimento. Quando o CPF do"
                 " paciente já existe no cadastro da saúde do município, vale a data de nascimento que está lá.",
                 {idade})},
      {"h", "Por quanto tempo fica guardado"},
      {"p", fill("Sua solicitação e o registro de acesso ficam guardados por <strong>%d meses</strong>. Depois disso são"
                 " apagados ou passam a não identificar você.",
                 {text_of(ctx, "retencao_meses")})},
      {"h", "Com quem é compartilhado"},
      {"p", "Com as equipes da saúde do município que precisam ver a solicitação para atender você. Fora isso, apenas"
            " quando a lei obrigar."},
      {"h", "Seus direitos"},
      {"p", fill("Você pode pedir para ver, corrigir ou apagar seus dados, saber com quem foram compartilhados e retirar"
                 " seu consentimento. Para isso, procure o controlador em <strong>%s</strong> ou o Encarregado de Dados,"
                 " %s, em <strong>%s</strong>.",
                 {text_of(ctx, "controlador_contato"), text_of(ctx, "encarregado"), text_of(ctx, "encarregado_email")})},
      {"p", "Retirar o consentimento não desfaz o atendimento já agendado, e pode impedir o uso desta página para novos"
            " pedidos."},
      {"rodape", fill("Versão do aviso: %s · Operadora: %s (%s)",
                      {text_of(ctx, "versao"), text_of(ctx, "operadora"), text_of(ctx, "operadora_email")})},
  };
}

std::string aviso_html(const json& municipio, const json& controlador, const json& controlador_contato,
                       const json& retencao_meses) {
  // An incomplete notice throws here, before any markup has been built.
  const json ctx = contexto_do_aviso(municipio, controlador, controlador_contato, retencao_meses);
  // Paragraphs and list items keep their own bold markup, so the values placed
  // in them (the client's name and contacts among them) are escaped first.
  json escapado = ctx;
  // Only text members change, "A & B" becoming "A &amp; B"; the age and the months are numbers and
  // pass as they are.
  for (auto& [chave, valor] : escapado.items()) {
    if (valor.is_string()) valor = escapar_html(valor.get<std::string>());
  }
  // The same function builds both lists, so part i has the same kind in each. Titles, headings and
  // the footer are taken from the plain list and escaped whole on output; taking them from the
  // escaped list would escape their values twice.
  const auto partes = aviso_texto(ctx);
  const auto partes_escapadas = aviso_texto(escapado);
  std::string out = "<section class=\"ag-privacidade\" aria-labelledby=\"ag-privacidade-titulo\">";
  for (std::size_t i = 0; i < partes.size(); ++i) {
    const auto& [kind, content] = partes[i];
    const json& marcado = partes_escapadas[i].second;
    out += "\n";
    if (kind == "titulo") out += "<h2 id=\"ag-privacidade-titulo\">" + escapar_html(content.get<std::string>()) + "</h2>";
    else if (kind == "h") out += "<h3>" + escapar_html(content.get<std::string>()) + "</h3>";
    else if (kind == "p") out += "<p>" + marcado.get<std::string>() + "</p>";
    else if (kind == "rodape")
      out += "<p class=\"ag-privacidade-rodape\">" + escapar_html(content.get<std::string>()) + "</p>";
    else {
      out += "<ul>";
      // The items come from the escaped list and are not escaped here, because that would turn
      // their bold tags into visible text.
      for (const auto& item : marcado) out += "<li>" + item.get<std::string>() + "</li>";
      out += "</ul>";
    }
  }
  return out + "\n</section>";
}

std::string aviso_markdown(const json& municipio, const json& controlador, const json& controlador_contato,
                           const json& retencao_meses) {
  const json ctx = contexto_do_aviso(municipio, controlador, controlador_contato, retencao_meses);
  // Turns the bold tags of the parts into Markdown's double asterisks; it starts from the plain
  // context, so no HTML entities appear in the values.
  auto md = [](std::string s) {
    replace_all(s, "<strong>", "**");
    replace_all(s, "</strong>", "**");
    return s;
  };
  std::vector<std::string> parts;
  for (const auto& [kind, content] : aviso_texto(ctx)) {
    if (kind == "titulo") parts.push_back("# " + md(content.get<std::string>()) + "\n");
    else if (kind == "h") parts.push_back("\n## " + md(content.get<std::string>()) + "\n");
    else if (kind == "p") parts.push_back(md(content.get<std::string>()) + "\n");
    else if (kind == "rodape") parts.push_back("\n---\n\n_" + md(content.get<std::string>()) + "_");
    else {
      for (const auto& item : content) parts.push_back("- " + md(item.get<std::string>()));
      // The empty part closes the list: once joined, it leaves a blank line before the next block.
      parts.push_back("");
    }
  }
  std::string out;
  // Parts are joined by one line break. A paragraph already ends with its own, so two paragraphs
  // in a row are separated by a blank line, while list items, which have none, stay on consecutive
  // lines.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

}  // namespace quorvel::booking
